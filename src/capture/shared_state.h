// What the capture subsystems share besides the daemon state's own members: the
// process-wide capture flags, the hold limit of the replay buffer, the once-only
// capture-error report, the rate gate, the target check and the slot that holds the
// running session recording's identity.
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

#include "capture/stream.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "platform/platform.h"

namespace vantle::capture {

// ---------------------------------------------------------------------------------
// Process-wide values, read by other threads without a lock.

std::atomic<bool>& mic_muted();
// The captured game's process id; 0 for screen targets and when nothing is captured.
std::atomic<std::uint32_t>& captured_pid();
std::atomic<bool>& session_recording_on();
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
// The hold limit in seconds: during a session recording at least 7200; with a long
// buffer at least its minutes; else `buffer_seconds`.
std::uint32_t hold_seconds(std::uint32_t buffer_seconds, std::uint32_t long_buffer_minutes, bool session_on);
template <class SettingsRecord>
std::uint32_t hold_seconds(const SettingsRecord& s) {
    return hold_seconds(s.buffer_seconds, s.long_buffer_minutes, session_recording_on().load());
}
// What the replay buffer holds: hold + 2 seconds (saturating), in milliseconds.
std::uint64_t replay_hold_ms(std::uint32_t hold);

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

// ---------------------------------------------------------------------------------
// The running session recording's identity, shared by the replay buffer, the audio
// tracks and the session journal. Two handles are the same session when their owner
// numbers are equal.
struct SessionIdentity {
    SessionIdentity() = default;
    SessionIdentity(std::uint64_t owner_id) : owner(owner_id) {}

    // The session id (never 0 for a running session recording).
    std::uint64_t owner = 0;
    // What the session journals' headers carry: the game's name and executable name,
    // the start of the recording (Unix ms) and its frame rate.
    std::string game;
    std::string exe;
    std::uint64_t started_at_ms = 0;
    std::uint32_t fps = 0;
};
// Stores the handle (none allowed) and answers the replaced one's owner (0: none).
std::uint64_t set_shared_session(std::shared_ptr<SessionIdentity> handle);
// The stored handle while a session recording runs.
std::shared_ptr<SessionIdentity> current_shared_session();

}  // namespace vantle::capture
