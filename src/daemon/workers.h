// Long commands run on a fresh detached thread each ("vantled-command"), so the
// command loop goes back to reading at once.
#pragma once

#include <atomic>
#include <functional>

#include "daemon/channel.h"

namespace vantle {

// The one reply of a worker's request.
class CommandReply {
public:
    CommandReply(WriterHandle out, RequestId id) : out_(std::move(out)), id_(std::move(id)) {}
    void ok(json::Json data);
    void err(std::string_view message);
    bool replied() const { return replied_; }
    const RequestId& id() const { return id_; }

private:
    WriterHandle out_;
    RequestId id_;
    bool replied_ = false;
};

using CommandWork = std::function<void(CommandReply& reply)>;

// Starts the worker. When the system refuses a new thread, the request is answered
// at once with "vantled: could not start the work: {error}" and false is returned.
// A work that throws is logged as a panic and answered "vantled: {what}" unless it had
// already replied.
bool spawn_command_worker(const WriterHandle& out, const RequestId& id, CommandWork work);

}  // namespace vantle
