#include "core/runtime.h"

#include <algorithm>
#include <stdexcept>

#include "util/threads.h"

namespace vantle {

namespace {
// The pool whose worker the current thread is, if any.
thread_local const Runtime* t_current_runtime = nullptr;
}  // namespace

Runtime::Runtime(std::string thread_name) : thread_name_(std::move(thread_name)) {}

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t workers,
                                                 std::string thread_name) {
    std::unique_ptr<Runtime> rt(new Runtime(std::move(thread_name)));
    workers = std::max<std::size_t>(workers, 1);
    std::string last_error;
    for (std::size_t i = 0; i < workers; ++i) {
        Runtime* self = rt.get();
        auto t = spawn_named_thread(rt->thread_name_, [self] { self->worker_loop(); });
        if (!t.ok()) {
            last_error = t.error();
            break;
        }
        rt->workers_.push_back(std::move(t).value());
    }
    if (rt->workers_.empty()) return Err(last_error);
    return rt;
}

Runtime::~Runtime() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_)
        if (t.joinable()) t.join();
}

void Runtime::enqueue(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        queue_.push_back(std::move(task));
    }
    cv_.notify_one();
}

void Runtime::spawn(std::function<void()> task) {
    enqueue([task = std::move(task)] {
        try {
            task();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
        }
    });
}

bool Runtime::on_worker_thread() const { return t_current_runtime == this; }

void Runtime::worker_loop() {
    t_current_runtime = this;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to run
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();  // block_on and spawn wrap their work: nothing escapes here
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
