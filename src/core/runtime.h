// Where asynchronous work runs.
//
// `daemon_runtime()` is the one process-wide pool that command handlers and other
// components run their network requests on: created on first use, never shut down.
// Callers either block their own thread until a piece of work completes on it
// (`block_on`) or hand it work and go on (`spawn`). The main thread's command loop
// never blocks on it.
//
// `build_thread_runtime()` gives a background thread a private executor that runs
// work on that thread only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "util/result.h"
#include "util/threads.h"

namespace vantle {

class Runtime {
public:
    // Starts `workers` threads (at least one) named `thread_name`. Fails with the
    // system's text when no thread can be started; when only some can, the pool runs
    // with those.
    static Result<std::unique_ptr<Runtime>> create(std::size_t workers,
                                                   std::string thread_name);

    // Runs the queued work, then stops and joins the workers.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `f` on a worker and blocks the caller until it returns; gives its value.
    // An exception thrown by `f` is thrown again here. Called from one of this pool's
    // own workers, `f` runs inline (waiting for another worker could deadlock).
    template <class F>
    auto block_on(F f) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (on_worker_thread()) return f();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        std::future<R> done = task->get_future();
        enqueue([task] { (*task)(); });
        return done.get();
    }

    // Runs `task` on a worker; nobody waits for it. An exception that escapes the task
    // is reported as a panic of the worker, which goes on with the next task.
    void spawn(std::function<void()> task);

    std::size_t worker_count() const { return workers_.size(); }

private:
    explicit Runtime(std::string thread_name);
    void enqueue(std::function<void()> task);
    bool on_worker_thread() const;
    void worker_loop();

    std::string thread_name_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<Thread> workers_;
};

// The shared runtime, built on the first call (concurrent first calls build it once):
// one worker per processor core, at least two, threads named "vantle-runtime". When
// it cannot be built, throws std::runtime_error("daemon runtime: ...") as the asking
// thread's panic; a later call tries again.
Runtime& daemon_runtime();

// A private executor that runs everything on the thread that calls it. Spawned work
// waits in a queue until the owner next calls `block_on` or `run_pending`; work still
// queued when the executor is destroyed is dropped.
class ThreadRuntime {
public:
    ThreadRuntime() = default;
    ThreadRuntime(ThreadRuntime&&) = default;
    ThreadRuntime& operator=(ThreadRuntime&&) = default;

    // Runs the queued work, then `f`, and gives its value (exceptions pass through).
    template <class F>
    auto block_on(F f) -> std::invoke_result_t<F&> {
        run_pending();
        return f();
    }
    void spawn(std::function<void()> task) { pending_.push_back(std::move(task)); }
    // Runs queued work, including work queued meanwhile, until the queue is empty. An
    // exception that escapes a spawned task is reported as a panic, as on the pool.
    void run_pending();

private:
    std::deque<std::function<void()>> pending_;
};

Result<ThreadRuntime> build_thread_runtime();

}  // namespace vantle
