/*
 * Runs a command's work on its own detached thread and lets that thread answer the request. The
 * thread's body shares ownership of the reply object, which keeps it alive after the caller
 * returns. Its flag lets the first answer through and drops later ones, so a work that replies and
 * then throws still yields one reply.
 */
#include "daemon/workers.h"

#include "core/log.h"
#include "util/threads.h"

namespace vantle {

void WorkerReply::ok(json::Json data) {
    if (replied_) return;
    replied_ = true;
    reply_ok(*out_, id_, std::move(data));
}

void WorkerReply::ok_text(std::string data_text) {
    if (replied_) return;
    replied_ = true;
    reply_ok_text(*out_, id_, data_text);
}

void WorkerReply::err(std::string_view message) {
    if (replied_) return;
    replied_ = true;
    reply_err(*out_, id_, message);
}

bool spawn_command_worker(const WriterHandle& out, const RequestId& id, CommandWork work) {
    auto reply = std::make_shared<WorkerReply>(out, id);
    auto body = [reply, work = std::move(work)]() mutable {
        try {
            work(*reply);
        } catch (...) {
            const std::string what = panic_payload_text(std::current_exception());
            report_panic(what);
            // Every request gets exactly one reply, even when its work failed hard.
            reply->err("vantled: " + what);
        }
    };
    auto t = spawn_named_thread("vantled-command", std::move(body));
    if (!t.ok()) {
        // The body never ran, so this refusal is the request's only reply.
        reply_err(*out, id, "vantled: could not start the work: " + t.error());
        return false;
    }
    t->detach();
    return true;
}

}  // namespace vantle
