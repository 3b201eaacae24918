// The facts of the recording that capture, the sound tracks, the replay buffer and the
// input overlay all read: whether a session recording runs and which one, the captured
// process, the microphone's mute and the hold limit of the buffers. They are
// process-wide values, read by other threads without the state lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vantle {

// ---------------------------------------------------------------------------------
// Process-wide values, read by other threads without a lock.

std::atomic<bool>& mic_muted();
// The captured game's process id; 0 for screen targets and when nothing is captured.
std::atomic<std::uint32_t>& captured_pid();
std::atomic<bool>& session_recording_on();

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

}  // namespace vantle
