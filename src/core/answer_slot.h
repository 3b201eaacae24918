// A one-message slot for a completion handler's answer, waited for with a deadline on
// the injected clock. The handler holds the sending end; when it is dropped without
// sending, the waiter learns so at once. An answer that comes after the wait ended is
// kept by nobody and discarded.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace vantle {

template <class T>
class AnswerSlot {
    struct Core {
        std::mutex mu;
        std::optional<T> value;
        bool sender_gone = false;
    };

public:
    enum class Outcome { Answered, Gone, TimedOut };

    // The sending end, to be captured by the handler (sends at most once).
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {}
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            std::lock_guard lk(core_->mu);
            core_->sender_gone = true;
        }
        void send(T v) {
            std::lock_guard lk(core_->mu);
            if (!core_->value) core_->value = std::move(v);
        }

    private:
        std::shared_ptr<Core> core_;
    };

    AnswerSlot() : core_(std::make_shared<Core>()) {}
    std::shared_ptr<Sender> sender() { return std::make_shared<Sender>(core_); }

    // Waits until `deadline`, in steps of at most 5 ms on the clock.
    Outcome wait(const platform::Clock& clock, platform::Clock::MonoTime deadline, T& out) {
        using namespace std::chrono_literals;
        while (true) {
            {
                std::lock_guard lk(core_->mu);
                if (core_->value) {
                    out = std::move(*core_->value);
                    core_->value.reset();
                    return Outcome::Answered;
                }
                if (core_->sender_gone) return Outcome::Gone;
            }
            const auto now = clock.now();
            if (now >= deadline) return Outcome::TimedOut;
            clock.sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, 5ms));
        }
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace vantle
