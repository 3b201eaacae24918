// Long commands run on a fresh detached thread each ("vantled-command"), so the
// command loop goes back to reading at once.
#pragma once

#include <atomic>
#include <functional>

#include "core/command_table.h"
#include "daemon/channel.h"

namespace vantle {

// The one reply of a worker's request, written to the command channel.
class WorkerReply final : public CommandReply {
public:
    WorkerReply(WriterHandle out, RequestId id) : out_(std::move(out)), id_(std::move(id)) {}
    void ok(json::Json data) override;
    void ok_text(std::string data_text) override;
    void err(std::string_view message) override;
    bool replied() const { return replied_; }
    const RequestId& id() const { return id_; }

private:
    WriterHandle out_;
    RequestId id_;
    bool replied_ = false;
};

// Starts the worker. When the system refuses a new thread, the request is answered
// at once with "vantled: could not start the work: {error}" and false is returned.
// A work that throws is logged as a panic and answered "vantled: {what}" unless it had
// already replied.
bool spawn_command_worker(const WriterHandle& out, const RequestId& id, CommandWork work);

}  // namespace vantle
