/*
 * Runs tasks on named threads and keeps a clock that follows real time or moves only when told to.
 * A task posted to a `SimQueue` runs on that queue's thread in posting order, and the returned
 * latch opens once it has finished or been dropped. `SimClock` keeps timers sorted by due time: a
 * thread fires them in real mode, while in manual mode `advance` fires them on the caller's thread
 * and waits for the latch each one returns. Queue and clock threads share ownership of their
 * state, so it stays valid if the owning object is destroyed on its own thread.
 */
#include "platform/sim/sim_clock.h"

#include <map>
#include <utility>

#include "util/threads.h"

namespace vantle::platform::sim {

// ---------------------------------------------------------------------------------
// Latch

void Latch::open() {
    {
        std::lock_guard lk(mu_);
        open_ = true;
    }
    cv_.notify_all();
}

void Latch::wait() {
    std::unique_lock lk(mu_);
    // The condition covers a latch opened before the wait began as well as spurious wake-ups.
    // Nothing here closes a latch again, so later waits return at once.
    cv_.wait(lk, [&] { return open_; });
}

bool Latch::is_open() const {
    std::lock_guard lk(mu_);
    return open_;
}

// ---------------------------------------------------------------------------------
// SimQueue

struct SimQueue::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<std::function<void()>, LatchRef>> tasks;
    // Counts the task that has left `tasks` but is not finished, so that `pending` still includes
    // it. It drops after the latch opens, so a waiter may briefly see the task counted.
    std::size_t running = 0;
    bool stop = false;

    // The thread's loop; the state outlives the queue object when the queue is
    // dropped by one of its own tasks.
    void run() {
        std::unique_lock lk(mu);
        while (true) {
            cv.wait(lk, [&] { return stop || !tasks.empty(); });
            // Stopping wins over waiting tasks: they are dropped without being run. They are
            // destroyed outside the lock, since their captures may call back into this queue, and
            // their latches open so that no waiter hangs.
            if (stop) {
                auto dropped = std::move(tasks);
                tasks.clear();
                lk.unlock();
                for (auto& t : dropped) {
                    t.first = nullptr;
                    t.second->open();
                }
                return;
            }
            auto [task, latch] = std::move(tasks.front());
            tasks.pop_front();
            ++running;
            lk.unlock();
            try {
                task();
            } catch (...) {
                // An exception leaving the thread function would end the program. It is reported
                // instead, and the latch below still opens.
                report_panic(panic_payload_text(std::current_exception()));
            }
            task = nullptr;  // captured references go before the latch opens
            latch->open();
            lk.lock();
            --running;
        }
    }
};

SimQueue::SimQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    // The thread holds this copy and not `this`, which keeps the state alive after a detach.
    auto st = state_;
    thread_ = std::thread([st, name = label_] {
        set_current_thread_name(name);
        st->run();
    });
}

SimQueue::~SimQueue() {
    {
        std::lock_guard lk(state_->mu);
        state_->stop = true;
    }
    state_->cv.notify_all();
    // A thread cannot join itself. In the other case the join waits for the task in progress to
    // finish.
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // dropped by one of its own tasks
    else if (thread_.joinable())
        thread_.join();
}

LatchRef SimQueue::post(std::function<void()> task) {
    auto latch = std::make_shared<Latch>();
    {
        std::lock_guard lk(state_->mu);
        // After a stop the task is discarded, and its latch is returned already open.
        if (state_->stop) {
            latch->open();
            return latch;
        }
        state_->tasks.emplace_back(std::move(task), latch);
    }
    state_->cv.notify_all();
    return latch;
}

std::size_t SimQueue::pending() const {
    std::lock_guard lk(state_->mu);
    return state_->tasks.size() + state_->running;
}

// ---------------------------------------------------------------------------------
// SimClock

struct SimClock::Core {
    std::mutex mu;
    std::condition_variable cv;
    // The sequence number breaks ties, so timers with the same due time fire in the order they
    // were scheduled.
    std::multimap<std::pair<MonoTime, std::uint64_t>, Fire> timers;
    std::uint64_t seq = 0;
    MonoTime mono{};
    WallTime wall{};
    std::chrono::nanoseconds wall_offset{0};
    bool stop = false;
    std::thread timer_thread;
    // `advance` holds this to its end on a manual clock, so a timer it fires must not call
    // `advance` or `sleep_for` on the same clock.
    std::mutex advance_mu;  // one advance at a time
};

SimClock::SimClock(bool manual_time) : manual_(manual_time), core_(std::make_shared<Core>()) {
    if (manual_) {
        core_->mono = MonoTime(std::chrono::hours(1));
        core_->wall = WallTime(std::chrono::seconds(1'767'225'600));
        return;
    }
    auto core = core_;
    core_->timer_thread = std::thread([core] {
        set_current_thread_name("sim-timers");
        std::unique_lock lk(core->mu);
        while (!core->stop) {
            if (core->timers.empty()) {
                core->cv.wait(lk);
                continue;
            }
            const auto due = core->timers.begin()->first.first;
            // After each wake-up the loop looks at the first timer again, because an earlier one
            // may have been scheduled or a stop requested.
            if (std::chrono::steady_clock::now() < due) {
                core->cv.wait_until(lk, due);
                continue;
            }
            auto fire = std::move(core->timers.begin()->second);
            core->timers.erase(core->timers.begin());
            lk.unlock();
            try {
                (void)fire();
            } catch (...) {
                report_panic(panic_payload_text(std::current_exception()));
            }
            fire = nullptr;
            lk.lock();
        }
    });
}

SimClock::~SimClock() {
    {
        std::lock_guard lk(core_->mu);
        core_->stop = true;
        core_->timers.clear();
    }
    core_->cv.notify_all();
    if (core_->timer_thread.joinable()) {
        if (core_->timer_thread.get_id() == std::this_thread::get_id())
            core_->timer_thread.detach();
        else
            core_->timer_thread.join();
    }
}

Clock::MonoTime SimClock::now() const {
    if (!manual_) return std::chrono::steady_clock::now();
    std::lock_guard lk(core_->mu);
    return core_->mono;
}

Clock::WallTime SimClock::wall_now() const {
    std::lock_guard lk(core_->mu);
    if (!manual_)
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<WallTime::duration>(core_->wall_offset);
    return core_->wall;
}

void SimClock::sleep_for(std::chrono::nanoseconds d) const { advance(d); }

void SimClock::advance(std::chrono::nanoseconds d) const {
    if (!manual_) {
        if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
        return;
    }
    // A negative step counts as zero, which still fires timers that are already due.
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    std::lock_guard serial(core_->advance_mu);
    MonoTime target;
    {
        std::lock_guard lk(core_->mu);
        target = core_->mono + d;
    }
    // Each round looks at the timers afresh, so one scheduled by a firing timer also runs if it is
    // due by `target`. With time at 0 and timers at 10 and 30, advancing by 20 fires the first at
    // 10 and ends at 20.
    while (true) {
        Fire fire;
        {
            std::lock_guard lk(core_->mu);
            if (core_->timers.empty() || core_->timers.begin()->first.first > target) {
                const auto step = target - core_->mono;
                core_->mono = target;
                core_->wall += std::chrono::duration_cast<WallTime::duration>(step);
                return;
            }
            const auto due = core_->timers.begin()->first.first;
            // An overdue timer fires at the current time, so the clock never runs backwards.
            if (due > core_->mono) {
                const auto step = due - core_->mono;
                core_->mono = due;
                core_->wall += std::chrono::duration_cast<WallTime::duration>(step);
            }
            fire = std::move(core_->timers.begin()->second);
            core_->timers.erase(core_->timers.begin());
        }
        LatchRef done;
        try {
            done = fire();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
        }
        fire = nullptr;
        if (done) done->wait();
    }
}

// Monotonic time is left alone, so a jump does not change when timers fire.
void SimClock::wall_jump(std::chrono::nanoseconds d) {
    std::lock_guard lk(core_->mu);
    if (manual_)
        core_->wall += std::chrono::duration_cast<WallTime::duration>(d);
    else
        core_->wall_offset += d;
}

void SimClock::schedule(MonoTime due, Fire fire) const {
    {
        std::lock_guard lk(core_->mu);
        if (core_->stop) return;
        core_->timers.emplace(std::make_pair(due, core_->seq++), std::move(fire));
    }
    core_->cv.notify_all();
}

}  // namespace vantle::platform::sim
