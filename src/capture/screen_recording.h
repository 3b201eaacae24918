// Screen recording: a display, a window or a region of a display recorded through the
// game capture road while no game is recorded. The target lives in the daemon state's
// `screen` (a screen recording runs exactly while it is set); capture control captures
// it in place of a game. Replay mode feeds the replay buffer; record mode keeps the
// whole recording as a session that is saved when the screen recording stops.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "core/event_sink.h"
#include "platform/clock.h"
#include "core/settings_enums.h"
#include "util/result.h"

namespace vantle::capture {

// The mode a request asks for: record ("until stopped"), replay, or the one set.
enum class ScreenMode : std::uint8_t { Keep, Replay, Record };

// The toggle. A running screen recording is stopped ("user") and the answer is false.
// Otherwise the target (given, else chosen by `screen_target_mode`) is resolved, the
// settings take the mode and the given target, and capture starts: true. The error is
// the user's sentence (also sent in a `screen-recording` event).
Result<bool> start_screen_recording(const StateHandle& state, const SinkHandle& sink,
                                    const std::optional<Choice>& target, ScreenMode mode);

// Ends a running screen recording (a record-mode session is saved first) and reports
// it with the reason ("user", "window", "display"). Nothing to do is a success.
Status stop_screen_recording(const StateHandle& state, const SinkHandle& sink, std::string_view reason);

// At daemon start, on a thread of its own: starts a screen recording when
// `screen_on_start` is set and nothing records yet.
void screen_recording_on_start(const StateHandle& state, const SinkHandle& sink);

// Emits `screen-recording` with the payload; a payload that does not serialise is
// logged and its text returned.
Status emit_screen_recording(EventSink& sink, const json::Json& payload);

// The watchdog's automatic restarts of the running screen recording, newest last,
// under a lock of its own (never held together with the state lock). Every start of a
// screen recording empties it.
struct ScreenRestartHistory {
    std::mutex mu;
    std::vector<platform::Clock::MonoTime> restarts;
};
ScreenRestartHistory& screen_restart_history();
void clear_screen_restart_history();

// Session recording, as screen recording and the commands reach it. Until the session
// recorder installs itself, ending does nothing and the toggle answers that session
// recording is not available.
struct SessionRecordingHooks {
    // Ends and saves the running session (`capture_stopping`: capture stops next).
    std::function<void(const StateHandle&, bool capture_stopping)> end;
    // The session toggle: true when a session now runs, false when one was ended.
    std::function<Result<bool>(const StateHandle&, const SinkHandle&)> toggle;
};
// Empty members keep the built-in behaviour.
void install_session_recording_hooks(SessionRecordingHooks hooks);
void run_session_end(const StateHandle& state, bool capture_stopping);
Result<bool> run_session_toggle(const StateHandle& state, const SinkHandle& sink);

// Capture control's fresh start and its stop, as screen recording and the capture
// commands call them.
Status recorder_start(const StateHandle& state, const SinkHandle& sink);
Status recorder_stop(const StateHandle& state);

namespace screen_recording_testing {
// Stand-ins for capture control's start and stop; empty members call the real ones.
struct CaptureCalls {
    std::function<Status(const StateHandle&, const SinkHandle&)> start;
    std::function<Status(const StateHandle&)> stop;
};
void set_capture_calls(CaptureCalls calls);
}  // namespace screen_recording_testing

}  // namespace vantle::capture
