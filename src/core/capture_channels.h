// The channels the daemon state holds for a capture run: the stop channel (capture
// control holds the sending end; dropping it ends the run) and a pending screenshot's
// reply, which the capture thread answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/answer_slot.h"

namespace vantle {

// ---------------------------------------------------------------------------------
// Stop channel. The run ends when the sender is dropped (or `stop()` is called).

class StopReceiver {
public:
    StopReceiver() = default;
    explicit StopReceiver(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    // A message was sent or the sending end is gone. A receiver without a channel
    // counts as stopped.
    bool stopped() const { return !flag_ || flag_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

class StopSender {
public:
    StopSender() = default;
    StopSender(StopSender&& o) noexcept : flag_(std::move(o.flag_)) {}
    StopSender& operator=(StopSender&& o) noexcept {
        if (this != &o) {
            stop();
            flag_ = std::move(o.flag_);
        }
        return *this;
    }
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { stop(); }
    void stop() {
        if (flag_) flag_->store(true, std::memory_order_release);
        flag_.reset();
    }

private:
    friend std::pair<StopSender, StopReceiver> make_stop_channel();
    explicit StopSender(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

inline std::pair<StopSender, StopReceiver> make_stop_channel() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return {StopSender(flag), StopReceiver(flag)};
}

// ---------------------------------------------------------------------------------
// A screenshot request: the requester keeps the slot and leaves the sending end in the
// state (`screenshot_request`); the capture thread answers it with its picture. A
// sending end dropped unanswered tells the requester the channel closed.
struct ScreenshotPicture {
    std::vector<std::uint8_t> bgra;  // tightly packed BGRA, width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using ScreenshotSlot = AnswerSlot<ScreenshotPicture>;
using ScreenshotReply = ScreenshotSlot::Sender;

}  // namespace vantle
