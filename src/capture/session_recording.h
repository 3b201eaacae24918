// Session recording: keeps a whole stretch of play. While a session runs the replay
// buffer holds at least two hours; when it ends, everything recorded since its start
// (up to two hours) is saved as one clip.
//
// A session starts on its own when capture of a game starts with `session_record_auto`
// on (and for record-mode screen recordings), or by hand through `session_toggle` and
// the session hotkey. It ends through the same toggle or whenever capture stops.
//
// Every wait (the 5-second minimum, the wait for a running save, the wait for the
// save to take its frames) reads the platform clock, so tests drive it with a manual
// clock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "capture/shared_state.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "core/detected_game.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::capture {

inline constexpr const char* kSessionUnavailable = "Session recording is not available here.";
inline constexpr const char* kSessionNeedsCapture = "Start a game first: there is nothing being recorded.";
inline constexpr const char* kSessionSaveStillRunning =
    "A clip is still being saved. Press again in a moment to end and save the session.";

// The longest stretch a session keeps, in seconds.
inline constexpr std::uint32_t kSessionMaxSeconds = 7200;
// A session shorter than this (whole seconds) is not kept.
inline constexpr std::uint64_t kSessionMinSeconds = 5;

// ---------------------------------------------------------------------------------
// Start-up.

// Puts the event sink the session code emits through (it is handed none by its callers)
// into the process-wide once-set slot (a later value is dropped). Until it is set,
// session recording is unavailable.
void install_session_event_sink(SinkHandle sink);
// The slot's sink; empty before start-up sets it.
SinkHandle session_event_sink();

// Registers the session functions where their callers look for them: capture
// control's recorder hooks (automatic start, end on capture stop; the other hooks are
// kept) and the session seam of screen recording, the supervisor and the
// `session_toggle` command (end, toggle).
void install_session_recording_hooks();

// ---------------------------------------------------------------------------------
// The session.

// A new identity: an odd, never-zero session id made of the wall clock, the process id
// and a process-wide counter; the game's name and executable (empty without a game);
// the start in Unix milliseconds; the frame rate the game (or the settings) records at.
std::shared_ptr<SessionIdentity> new_recording_session(const std::optional<DetectedGame>& game,
                                                       const Settings& settings);

// Automatic start, called by capture control with the state lock held (it never takes
// it). No event is sent. Does nothing while session recording is unavailable.
void start_session_for_game(const std::optional<DetectedGame>& game, const Settings& settings);

// `session_toggle` and the session hotkey: true when a session now runs, false when
// the toggle ended (and saved) one. Errors are the user's sentences above.
Result<bool> handle_session_toggle(const StateHandle& state);

// Ends the running session and saves it when it ran at least 5 s. `capture_stopping`
// is true from the capture stop paths (the save may wait up to 180 s for a running
// save and the buffer hold is left to the stop), false from the toggle (the hold
// falls back to the normal length). Runs on the caller's thread; never call it with
// the state lock held.
void end_session_recording(const StateHandle& state, bool capture_stopping);

// True once the capture status is no longer "saving"; false when `seconds` passed
// first.
bool wait_for_save_to_finish(const StateHandle& state, std::uint64_t seconds);

// ---------------------------------------------------------------------------------
// The status reply's `session` member.

// Whole seconds since the start while a session runs; none otherwise.
std::optional<std::uint64_t> session_recording_elapsed_secs();
// {"seconds", "max_seconds": 7200, "on_disk"}; `on_disk` when the replay buffer has a
// spill folder. Call with the state lock held.
json::Json session_status_json(const DaemonState& st, std::uint64_t seconds);
// The member as the status shows it: the object above, or null when no session runs.
json::Json session_status_member(const DaemonState& st);

namespace session_recording_testing {
// Replaces the start-up slot's sink: a handle (an empty one means "not installed"), or
// none to read the slot again.
void set_sink(std::optional<SinkHandle> sink);
// Forgets the start instant (the running flag and the identity slot are the caller's).
void reset();
}  // namespace session_recording_testing

}  // namespace vantle::capture
