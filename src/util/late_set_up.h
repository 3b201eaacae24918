// A set-up with an outside server through a blocking library call that has no time-out
// of its own (xcb_connect, g_bus_get_sync), bounded by its callers' waits.
//
// The rule:
// - Threads: each set-up runs on a named thread of its own; a caller waits for it until
//   its deadline (and no longer than the facility's bound from the set-up's start, when
//   it has one) and then goes without. Only one set-up runs at a time: a caller that
//   finds one running waits for that one rather than starting another, so a server that
//   never answers holds one thread, not one for every try.
// - Ownership: what the set-up a caller waited for got, good or bad, goes to that caller
//   (moved out; when several waited, to the first that wakes, and the others go on as if
//   they had just come).
// - Unclaimed results: a set-up that outlives its caller's wait finishes alone, and what
//   it got stays here, unclaimed, until the next caller. That caller takes it when its
//   `serves` says it is still good; otherwise it is destroyed here (the result's own
//   destructor releases what it holds) and a fresh set-up starts.
// - After its caller gave up, the set-up's thread touches only what it owns: its function
//   (which holds copies, never references to the caller's objects), the slot of its
//   result and this facility. So a facility is never destroyed while a set-up of it may
//   run: keep it as `static auto* s = new LateSetUp<...>(...)`, since a set-up may end
//   while the process exits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/result.h"
#include "util/threads.h"

namespace vantle {

template <class Got>
class LateSetUp {
public:
    using Clock = std::chrono::steady_clock;

    // One caller's ask.
    struct Ask {
        // What a set-up started for this caller is for (`late` gets that of the one waited for).
        std::string about;
        // The blocking call; runs on the set-up's own thread, so it holds copies only.
        std::function<Got()> set_up;
        // Whether a result that ended unclaimed is still good for this caller.
        std::function<bool(const Got&)> serves;
        // The caller's errors: no thread could start (the system's reason), and the set-up
        // waited for (its `about`) did not end in time.
        std::function<std::string(const std::string& why)> no_thread;
        std::function<std::string(const std::string& about)> late;
        Clock::time_point deadline = Clock::time_point::max();
    };

    // `bound`: how long a set-up may run before every caller counts it as late (none:
    // each caller waits until its own deadline).
    explicit LateSetUp(std::string thread_name, std::optional<Clock::duration> bound = std::nullopt)
        : thread_name_(std::move(thread_name)), bound_(bound) {}
    LateSetUp(const LateSetUp&) = delete;
    LateSetUp& operator=(const LateSetUp&) = delete;

    // What a set-up got for this caller, or why it has nothing.
    Result<Got> take(const Ask& ask) {
        std::unique_lock lk(mu_);
        std::shared_ptr<Run> waited;
        for (;;) {
            if (auto cur = current_; cur && cur->got) {
                current_.reset();
                if (cur == waited || ask.serves(*cur->got)) return std::move(*cur->got);
                cur->got.reset();  // released
                continue;
            }
            if (!current_) {
                auto fresh = std::make_shared<Run>();
                fresh->about = ask.about;
                if (bound_) fresh->give_up = Clock::now() + *bound_;
                auto started = spawn_named_thread(thread_name_, [this, fresh, set_up = ask.set_up] {
                    Got got = set_up();
                    std::lock_guard done(mu_);
                    fresh->got.emplace(std::move(got));
                    cv_.notify_all();
                });
                if (!started.ok()) return Err(ask.no_thread(started.error()));
                current_ = fresh;
            }
            waited = current_;
            if (!wait_until(lk, std::min(ask.deadline, waited->give_up), [&] { return waited->got.has_value(); }))
                return Err(ask.late(waited->about));
        }
    }

    // Waits until no set-up is running (one that ended is here, unclaimed); whether none
    // is by `deadline`.
    bool wait_idle(Clock::time_point deadline) {
        std::unique_lock lk(mu_);
        return wait_until(lk, deadline, [&] { return !current_ || current_->got.has_value(); });
    }

private:
    struct Run {
        std::string about;
        Clock::time_point give_up = Clock::time_point::max();
        std::optional<Got> got;  // set when the set-up ended
    };

    template <class Pred>
    bool wait_until(std::unique_lock<std::mutex>& lk, Clock::time_point deadline, Pred done) {
        if (deadline == Clock::time_point::max()) {
            cv_.wait(lk, done);
            return true;
        }
        return cv_.wait_until(lk, deadline, done);
    }

    const std::string thread_name_;
    const std::optional<Clock::duration> bound_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<Run> current_;  // the one running, or the one that ended unclaimed
};

}  // namespace vantle
