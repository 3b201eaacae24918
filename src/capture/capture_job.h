// What capture control hands a capture run, and the two small channels between them:
// the stop channel (capture control holds the sending end; dropping it ends the run)
// and the supervisor's wake-up channel (a run that ends by itself asks the supervisor
// to look again at once).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/answer_slot.h"
#include "capture/stream.h"

namespace vantle {
class EventSink;
class SharedState;
}  // namespace vantle

namespace vantle::capture {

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
// The supervisor's wake-up channel: unit messages, counted. The state keeps a
// shared handle (the sending end); the supervisor waits on the same object.
class WakeChannel {
public:
    void send() {
        {
            std::lock_guard lk(mu_);
            ++pending_;
        }
        cv_.notify_all();
    }
    // Waits at most `timeout` (real time) for a message; true when one was taken.
    bool wait_for(std::chrono::nanoseconds timeout) {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, timeout, [&] { return pending_ > 0; })) return false;
        --pending_;
        return true;
    }
    // Takes a waiting message without waiting.
    bool try_take() {
        std::lock_guard lk(mu_);
        if (pending_ == 0) return false;
        --pending_;
        return true;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::uint64_t pending_ = 0;
};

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

// ---------------------------------------------------------------------------------
// The link from a kept replay buffer to the run that continues it.
struct ResumePoint {
    std::uint64_t end_pts_ms = 0;    // newest buffered frame's pts + duration
    bool has_clock = false;          // that frame carried a recording-clock time
    std::uint64_t clock_end_ms = 0;  // its clock time + duration
};

// Everything a capture run needs; filled completely before the thread starts, then
// owned by the thread.
struct CaptureJob {
    StopReceiver stop;
    std::optional<ResumePoint> resume;
    std::string encoder_path;
    std::optional<std::uint32_t> max_height;
    CaptureTarget target;
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<SharedState> state;
    std::uint64_t generation = 0;
    std::uint32_t fps = 60;
    std::uint32_t bitrate_kbps = 0;
    bool cursor = true;
    bool hdr = false;
    bool keep = false;
};

}  // namespace vantle::capture
