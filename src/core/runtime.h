// Where asynchronous work runs.
//
// `daemon_runtime()` is the one process-wide runtime that components hand work to when
// nobody waits for it (`spawn`): a code exchange after the sign-in page, a webhook post
// after a share. A long command already has a thread of its own and runs its request
// there, so a request that hangs holds up only that command; the main thread's command
// loop never waits on the runtime.
//
// Spawned work runs on the runtime's workers, one per processor core, and when all of
// them are busy on an extra worker started for it (at most 512 at once; an extra one
// ends after 10 s without work), so spawned work never waits behind work that hangs.
//
// The daemon's runtime is never destroyed: the process ends with _exit, so quitting
// waits for none of its work, and work still running or queued then ends with the
// process, unfinished and unreported. Its workers (and the extra ones alive) stay until
// then. The destructor below serves the runtimes made with `create` alone.
//
// `build_thread_runtime()` gives a background thread a private executor that runs
// work on that thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "util/result.h"
#include "util/threads.h"

namespace vantle {

class Runtime {
public:
    struct Limits {
        // Extra workers alive at once beyond the steady ones; spawned work past that
        // waits for the first worker that frees.
        std::size_t extra_at_most = 512;
        // How long an extra worker waits for more work before it ends.
        std::chrono::milliseconds keep_alive{10'000};
    };

    // Starts `workers` steady threads (at least one) named `thread_name`. Fails with the
    // system's text when no thread can be started; when only some can, the runtime runs
    // with those.
    static Result<std::unique_ptr<Runtime>> create(std::size_t workers, std::string thread_name,
                                                   Limits limits);
    static Result<std::unique_ptr<Runtime>> create(std::size_t workers, std::string thread_name) {
        return create(workers, std::move(thread_name), Limits{});
    }

    // Runs the queued work, then stops and joins every worker, extra ones included.
    // Nothing may be spawned from outside once destruction has begun.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on an idle worker, or on a new extra one when none is idle; nobody
    // waits for it. An exception that escapes the task is reported as a panic of the
    // worker, which goes on with the next task. When no thread can be started the task
    // waits for the first worker that frees.
    void spawn(std::function<void()> task);

    // The steady workers.
    std::size_t worker_count() const { return steady_; }
    // The workers alive now, steady and extra.
    std::size_t thread_count() const;

private:
    Runtime(std::string thread_name, Limits limits);
    // Under `mu_`: starts a worker and keeps its handle.
    Status start_worker_locked(bool steady);
    void worker_loop(std::uint64_t id, bool steady);

    const std::string thread_name_;
    const Limits limits_;
    std::size_t steady_ = 0;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::size_t idle_ = 0;     // workers waiting for work that no spawn has claimed yet
    std::size_t wakeups_ = 0;  // claimed idle workers that have not woken yet
    std::size_t extra_ = 0;    // extra workers alive
    std::uint64_t next_id_ = 0;
    std::map<std::uint64_t, Thread> threads_;  // every live worker, by id
    std::vector<Thread> ended_;                // extra workers that ended, not yet joined
};

// The shared runtime, built on the first call (concurrent first calls build it once):
// one steady worker per processor core, at least two, threads named "vantle-runtime".
// When it cannot be built, throws std::runtime_error("daemon runtime: ...") as the
// asking thread's panic; a later call tries again.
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
