// What the capture subsystems share besides the daemon state's own members: the
// process-wide capture flags, the replay buffer a capture starts with, the once-only
// capture-error report, the rate gate and the target check. The facts the sound tracks,
// the replay buffer and the input overlay read as well (the session recording and its
// identity, the captured process, the microphone's mute, the hold limit) are in
// core/recording_session.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "buffer/replay_buffer.h"
#include "capture/stream.h"
#include "core/recording_session.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "platform/platform.h"

namespace vantle::capture {

// ---------------------------------------------------------------------------------
// Process-wide values, read by other threads without a lock.

// While set, the capture thread stands down.
std::atomic<bool>& session_locked();

enum class RestartRequest : std::uint8_t { None = 0, PictureFroze = 1, MachineWoke = 2, NoFramesInFront = 3 };
std::atomic<std::uint8_t>& restart_request();

// ---------------------------------------------------------------------------------
// The rate gate: true at most once per `seconds` for one cell.

struct RateCell {
    std::mutex mu;
    std::optional<platform::Clock::MonoTime> at;
};
bool allow_once_per(RateCell& cell, const platform::Clock& clock, std::uint64_t seconds);
// The frozen-picture restart and the supervisor's no-frames restart.
RateCell& frozen_restart_cell();
RateCell& supervisor_restart_cell();

// ---------------------------------------------------------------------------------
// An empty replay buffer for these settings: the next buffer number, holding
// `replay_hold_ms(hold_seconds(settings))`; with a long buffer or a session recording
// it spills into the clip folder and keeps `buffer_seconds` + 2 in memory.
std::unique_ptr<ReplayBuffer> new_video_buffer(const Settings& settings);

// ---------------------------------------------------------------------------------
// The capture error shown to the user once. `remember` runs under the state lock: it
// answers false when the message is the one last shown, else stores it and answers true.
void report_capture_error_with(const std::function<bool(const std::string&)>& remember, EventSink& sink,
                               const std::string& message, const std::optional<std::string>& details);
// The same on the shared daemon state's `last_capture_error`.
template <class Shared>
void report_capture_error(Shared& state, EventSink& sink, const std::string& message,
                          const std::optional<std::string>& details) {
    report_capture_error_with(
        [&](const std::string& m) {
            auto st = lock_or_recover(state);
            if (st->last_capture_error == m) return false;
            st->last_capture_error = m;
            return true;
        },
        sink, message, details);
}

// ---------------------------------------------------------------------------------
// Whether a capture target is still there.
bool capture_target_exists(const platform::Platform& p, const CaptureTarget& target);

}  // namespace vantle::capture
