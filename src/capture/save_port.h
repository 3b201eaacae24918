// What capture asks of the clip save, which sits above it: the save of a finished
// session recording and the release of a session's journals, handed in at start-up
// (daemon/ installs the clip save's port). Also the few process-wide values the clip
// save and the session recording share.
//
// Until a port is installed a session's final save is not asked for (the session ends
// unkept) and its journals are let go of directly in the buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/event_sink.h"
#include "core/state.h"

namespace vantle {

namespace capture {

struct SavePort {
    // Asks for an automatic clip of the last `seconds`, allowed while the capture is
    // idle; true when a save (or a wait for the running one) started.
    std::function<bool(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds)> save_session;
    // The session journals of a finished session recording are no longer offered.
    std::function<void(std::uint64_t owner)> finish_session_journals;
};

// Installs the port (an empty one puts back the defaults above).
void install_save_port(SavePort port);

// Through the installed port, or its default.
bool request_session_save(const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds);
void finish_session_journals(std::uint64_t owner);

}  // namespace capture

// Whether saves give visible feedback (`notifications_enabled`).
bool save_feedback_enabled(SharedState& state);

// Raised once per cut when its frames were taken; the end of a session recording waits
// for it to move.
std::uint64_t saves_taken();
void note_saves_taken();

// The hand-off of a session recording's final save: the daemon state it belongs to and
// the owner id of its spill folders.
void set_pending_session_save(const SharedState* state, std::uint64_t owner);
// Takes the owner id when the slot names this state (emptying it).
std::optional<std::uint64_t> take_pending_session_save(const SharedState* state);

}  // namespace vantle
