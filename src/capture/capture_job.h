// What capture control hands a capture run, and the supervisor's wake-up channel (a run
// that ends by itself asks the supervisor to look again at once). The stop channel and
// the screenshot reply, which the daemon state holds, are in core/capture_channels.h.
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

#include "capture/stream.h"
#include "core/capture_channels.h"

namespace vantle {
class EventSink;
class SharedState;
}  // namespace vantle

namespace vantle::capture {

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
