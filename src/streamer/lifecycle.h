// Streamer mode on and off: the running engine and chat reader in one process-wide
// slot, the chat reader restarted when its settings change or its connection failed,
// old threads handed to a reaper ("streamer-reaper") so nobody waits for them, and the
// requests the rest of the daemon makes of a running engine.
//
// Lock order: the daemon-state lock is released before the slot's is taken; under the
// slot's lock only a status record's lock is ever taken.
#pragma once

#include <optional>

#include "core/event_sink.h"
#include "core/state.h"
#include "json/reader.h"
#include "streamer/engine.h"
#include "streamer/twitch_chat.h"
#include "util/result.h"
#include "util/threads.h"

namespace vantle::streamer {

// Applies the current settings: starts, stops or leaves the engine, (re)starts or stops
// the chat reader (a reader whose connection failed is restarted when
// `retry_failed_chat`), and sets the microphone's level history on or off. Returns the
// reaper of the threads it stopped, for the caller to let go.
std::optional<Thread> start_streamer_engine(const SinkHandle& sink, const StateHandle& state,
                                            bool retry_failed_chat);
// The same, the reaper let go.
void start_streamer_detached(const SinkHandle& sink, const StateHandle& state, bool retry_failed_chat);

// A sender on the running engine's channel; "Streamer mode is off." without one.
Result<StreamerSender> streamer_engine_sender();
// Asks the engine for a moment now and waits up to 2 s for its answer.
Status streamer_request_marker(MomentSource source);
// The `streamer_status` reply.
json::Json streamer_status_json(SharedState& state);
// Ends the stream session: {"moments", "session"}.
Result<json::Json> streamer_end_session();

namespace streamer_testing {
// What engines and chat readers started from now on use in place of the daemon's own
// (an empty part keeps the daemon's).
struct Overrides {
    std::shared_ptr<platform::Clock> clock;
    StreamerSaveFn save;
    const MicLevelSource* levels = nullptr;
    ChatConnector connect;
};
void set_overrides(Overrides o);
}  // namespace streamer_testing

}  // namespace vantle::streamer
