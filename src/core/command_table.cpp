/*
 * Builds the work that level-1 commands run and keeps the two maps from name to handler. The
 * worker adapters copy the request and the shared handles on the calling thread, and run the body
 * only when the work runs. An outcome goes the other way: its computation runs at once, and the
 * work made from it only sends the finished result.
 */
#include "core/command_table.h"

#include <cstdlib>

#include "core/log.h"
#include "util/threads.h"

namespace vantle {

Level1Handler state_worker(
    std::function<Result<json::Json>(const json::Json& request, const StateHandle& state)> body) {
    return [body = std::move(body)](const json::Json& request, CommandContext& ctx) -> CommandWork {
        // The work can outlive this call, so it holds its own copies; a captured reference to
        // `request` or `ctx` could dangle by then.
        return [body, request, state = ctx.state](CommandReply& reply) {
            auto r = body(request, state);
            if (r.ok()) reply.ok(std::move(r).value());
            else reply.err(r.error());
        };
    };
}

Level1Handler session_worker(
    std::function<Result<json::Json>(const json::Json&, const AuthHandle&, const SinkHandle&)> body) {
    return [body = std::move(body)](const json::Json& request, CommandContext& ctx) -> CommandWork {
        return [body, request, auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
            auto r = body(request, auth, sink);
            if (r.ok()) reply.ok(std::move(r).value());
            else reply.err(r.error());
        };
    };
}

CommandOutcome CommandOutcome::of(Result<json::Json> r) {
    if (r.ok()) return {Kind::Value, std::move(r).value(), {}};
    return {Kind::Error, nullptr, r.error()};
}

CommandWork reply_outcome(CommandOutcome outcome) {
    return [outcome = std::move(outcome)](CommandReply& reply) {
        switch (outcome.kind) {
            // A capture is const in a non-mutable lambda, so the value is copied into the reply,
            // not moved.
            case CommandOutcome::Kind::Value: reply.ok(outcome.value); break;
            case CommandOutcome::Kind::Error: reply.err(outcome.text); break;
            case CommandOutcome::Kind::Panic: reply.err("vantled: " + outcome.text); break;
        }
    };
}

CommandOutcome outcome_of(const std::function<Result<json::Json>()>& compute) {
    try {
        return CommandOutcome::of(compute());
    } catch (...) {
        // Only a thrown exception is reported here; an error result returned by `compute` becomes
        // an Error outcome without a report.
        const std::string what = panic_payload_text(std::current_exception());
        report_panic(what);
        return CommandOutcome::panic(what);
    }
}

void CommandTable::refuse_taken(std::string_view name) const {
    // Both maps are checked because `emplace` sees only its own, and would silently keep the first
    // handler.
    if (level1_.find(name) == level1_.end() && level2_.find(name) == level2_.end()) return;
    write_log_line("vantled: the command `" + std::string(name) + "` is registered twice");
    std::abort();
}

void CommandTable::add_level1(std::string name, Level1Handler handler) {
    refuse_taken(name);
    level1_.emplace(std::move(name), std::move(handler));
}

void CommandTable::add_level2(std::string name, Level2Handler handler) {
    refuse_taken(name);
    level2_.emplace(std::move(name), std::move(handler));
}

const Level1Handler* CommandTable::find_level1(std::string_view name) const {
    // `std::less<>` lets the map compare a string_view directly, without building a string.
    auto it = level1_.find(name);
    return it == level1_.end() ? nullptr : &it->second;
}

const Level2Handler* CommandTable::find_level2(std::string_view name) const {
    auto it = level2_.find(name);
    return it == level2_.end() ? nullptr : &it->second;
}

}  // namespace vantle
