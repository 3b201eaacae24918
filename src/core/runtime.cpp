#include "core/runtime.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "util/threads.h"

namespace vantle {

Runtime::Runtime(std::string thread_name, Limits limits)
    : thread_name_(std::move(thread_name)), limits_(limits) {}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers, std::string thread_name,
                                                 Limits limits) {
    std::unique_ptr<Runtime> rt(new Runtime(std::move(thread_name), limits));
    workers = std::max<std::size_t>(workers, 1);
    std::string last_error;
    {
        std::lock_guard<std::mutex> lock(rt->mu_);
        for (std::size_t i = 0; i < workers; ++i) {
            if (auto started = rt->start_worker_locked(true); !started.ok()) {
                last_error = started.error();
                break;
            }
            ++rt->steady_;
        }
    }
    if (rt->steady_ == 0) return Err(last_error);
    return rt;
}

Runtime::~Runtime() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // Work still running may spawn more, and a worker may start meanwhile: join until
    // no thread is left.
    for (;;) {
        std::vector<Thread> batch;
        {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto& [id, t] : threads_) batch.push_back(std::move(t));
            threads_.clear();
            for (auto& t : ended_) batch.push_back(std::move(t));
            ended_.clear();
        }
        if (batch.empty()) return;
        for (auto& t : batch) t.join();
    }
}

Status Runtime::start_worker_locked(bool steady) {
    const std::uint64_t id = next_id_++;
    // The worker's first step takes `mu_`, so its handle is kept before it looks.
    auto t = spawn_named_thread(thread_name_, [this, id, steady] { worker_loop(id, steady); });
    if (!t.ok()) return Err(t.error());
    threads_.emplace(id, std::move(t).value());
    if (!steady) ++extra_;
    return Ok();
}

std::size_t Runtime::thread_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return threads_.size();
}

void Runtime::spawn(std::function<void()> task) {
    auto guarded = [task = std::move(task)] {
        try {
            task();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
        }
    };
    std::vector<Thread> ended;
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(guarded));
        ended.swap(ended_);
        if (idle_ > 0) {
            --idle_;
            ++wakeups_;
            cv_.notify_one();
        } else if (extra_ < limits_.extra_at_most) {
            // Every worker is busy, perhaps for long: the task gets one of its own. When
            // the system refuses, the task waits for the first worker that frees.
            (void)start_worker_locked(false);
        }
    }
    // Workers that ended after their keep-alive are gone or about to be: join them here.
    for (auto& t : ended) t.join();
}

void Runtime::worker_loop(std::uint64_t id, bool steady) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        while (!queue_.empty()) {
            auto task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();  // spawn guards its tasks: nothing escapes here
            task = nullptr;
            lock.lock();
        }
        if (stopping_) return;
        ++idle_;
        const auto woken = [this] { return wakeups_ > 0 || stopping_; };
        if (steady) cv_.wait(lock, woken);
        else cv_.wait_for(lock, limits_.keep_alive, woken);
        if (wakeups_ > 0) {
            --wakeups_;  // the spawn that woke a worker already took it off `idle_`
            continue;
        }
        --idle_;
        if (stopping_) return;
        // An extra worker without work for its keep-alive ends. Its handle goes to be
        // joined by the next spawn or the destructor (which may have taken it already).
        auto it = threads_.find(id);
        if (it != threads_.end()) {
            ended_.push_back(std::move(it->second));
            threads_.erase(it);
        }
        --extra_;
        return;
    }
}

Runtime& daemon_runtime() {
    static std::once_flag once;
    static Runtime* shared = nullptr;  // never destroyed: the process ends with _exit
    std::call_once(once, [] {
        const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
        auto rt = Runtime::create(cores, "vantle-runtime");
        // Throwing leaves the once-flag unset, so the next caller tries again.
        if (!rt.ok()) throw std::runtime_error("daemon runtime: " + rt.error());
        shared = std::move(rt).value().release();
    });
    return *shared;
}

void ThreadRuntime::run_pending() {
    while (!pending_.empty()) {
        auto task = std::move(pending_.front());
        pending_.pop_front();
        try {
            task();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
        }
    }
}

Result<ThreadRuntime> build_thread_runtime() { return ThreadRuntime(); }

}  // namespace vantle
