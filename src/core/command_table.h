// The command table: every command name of the command channel and its handler.
//
// Each subsystem registers its own commands at start-up (`register_commands` in its
// `commands.cpp`), so no central list has to know them. A command answers at one of
// two levels:
//   - level 1, long work: the handler reads its arguments (and copies what it needs of
//     the shared state) on the main thread and hands back the work, which the command
//     loop runs on a worker thread of its own; the work sends the request's one reply;
//   - level 2, quick work: answered inline on the main thread.
//
// Threads: registration happens once, before the command loop reads; lookups after
// that only read the table.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/command_context.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// The one reply of a level-1 request, sent from its worker. Only the first answer
// counts; later ones are dropped.
class CommandReply {
public:
    virtual ~CommandReply() = default;
    virtual void ok(json::Json data) = 0;
    // A success whose data is already JSON text (long lists rendered without a value
    // tree).
    virtual void ok_text(std::string data_text) = 0;
    virtual void err(std::string_view message) = 0;
};

// What a level-1 command's worker runs.
using CommandWork = std::function<void(CommandReply& reply)>;

// A level-1 handler that found its request bad on the command thread returns this as
// its work: the command loop answers with `message` at once and starts no worker.
struct RefusedWork {
    std::string message;
    void operator()(CommandReply& reply) const { reply.err(message); }
};

using Level1Handler = std::function<CommandWork(const json::Json& request, CommandContext& ctx)>;
// The reply's data, or the error text.
using Level2Handler = std::function<Result<json::Json>(const json::Json& request, CommandContext& ctx)>;

// A level-1 handler whose work needs only the request and the shared state: `body`
// runs on the worker and its result is the reply.
Level1Handler state_worker(
    std::function<Result<json::Json>(const json::Json& request, const StateHandle& state)> body);

// A level-1 handler whose work talks to the web service: `body` gets the request, the
// sign-in record (to take and renew the token, or sign out) and the event sink, and
// runs to its end on the worker's own thread, so a request that hangs holds up only
// its own command; its result is the reply.
Level1Handler session_worker(
    std::function<Result<json::Json>(const json::Json& request, const AuthHandle& auth,
                                     const SinkHandle& sink)> body);

// What a command computed on the command thread before its worker started: a value,
// an error text, or the text of a panic caught there.
struct CommandOutcome {
    enum class Kind { Value, Error, Panic };
    Kind kind = Kind::Value;
    json::Json value;
    std::string text;  // the error, or the panic's text
    static CommandOutcome of(Result<json::Json> r);
    static CommandOutcome panic(std::string what) { return {Kind::Panic, nullptr, std::move(what)}; }
};

// The worker body that answers with a finished outcome: the value as `data`, the error
// text, or "vantled: " and the panic's text.
CommandWork reply_outcome(CommandOutcome outcome);

// Runs `compute` on the calling thread and turns what it gives, or the panic it ends
// with, into an outcome.
CommandOutcome outcome_of(const std::function<Result<json::Json>()>& compute);

class CommandTable {
public:
    // A name is registered once, at one level. A second registration is a programming
    // error: the daemon logs the name and aborts, so it never starts with one of two
    // handlers silently chosen.
    void add_level1(std::string name, Level1Handler handler);
    void add_level2(std::string name, Level2Handler handler);

    // Null when the name is not registered at that level.
    const Level1Handler* find_level1(std::string_view name) const;
    const Level2Handler* find_level2(std::string_view name) const;

private:
    void refuse_taken(std::string_view name) const;

    std::map<std::string, Level1Handler, std::less<>> level1_;
    std::map<std::string, Level2Handler, std::less<>> level2_;
};

}  // namespace vantle
