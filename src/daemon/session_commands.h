// The unfinished-session commands and the start-up announcement.
//
// Level 1 (each answers from its own `vantled-command` worker): `list_unfinished_sessions`,
// `recover_session` and `discard_session` (argument "sessionId"). Each copies the
// settings (and for a recovery the name template and the encoder program) under the
// state lock and works without it.
#pragma once

#include "daemon/channel.h"
#include "core/command_context.h"
#include "json/reader.h"
#include "core/services.h"

namespace vantle {

void start_list_unfinished_sessions(const json::Json& request, const RequestId& id, CommandContext& ctx);
void start_recover_session(const json::Json& request, const RequestId& id, CommandContext& ctx);
void start_discard_session(const json::Json& request, const RequestId& id, CommandContext& ctx);

// Lists the unfinished sessions once; when there are any, logs their number and emits
// `unfinished-session` with the list.
void announce_unfinished_sessions(const StateHandle& state, const SinkHandle& sink);

// The encoding and replay buffer subsystem as this build has it.
class RealBufferService : public BufferService {
public:
    void scan_unfinished_sessions(const StateHandle& state, const SinkHandle& sink) override;
};

}  // namespace vantle
