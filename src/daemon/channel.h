// The command channel: one JSON request per line on standard input, one reply per
// request and the events on standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_context.h"
#include "json/reader.h"
#include "platform/clock.h"

namespace vantle {

// The request's `id`: absent, or any JSON value (null included), echoed unchanged.
using RequestId = std::optional<json::Json>;

// {"data":…,"id":…,"ok":true}
void reply_ok(ReplyWriter& out, const RequestId& id, json::Json data);
// The same line for data that is already JSON text, written without a value tree.
void reply_ok_text(ReplyWriter& out, const RequestId& id, const std::string& data_text);
// {"error":…,"id":…,"ok":false}, after logging "daemon: {label} failed: {message}"
// (the message cut to 300 characters; the same label and message within 60 s logged
// once).
void reply_err(ReplyWriter& out, const RequestId& id, std::string_view message);

// Remembers which command an `id` belongs to, for the failure log (at most 256).
void put_request_label(const json::Json& id, const std::string& name);
std::optional<std::string> take_request_label(const RequestId& id);

// {buffer_seconds, buffered_seconds, game, hotkey, status}
json::Json status_snapshot(SharedState& state);

// Reads requests from `in_fd` until end of input, a read error, a line that is not
// UTF-8, or `quit`.
void run_command_loop(int in_fd, CommandContext& ctx);

namespace channel_testing {
// The clock of the 60-second failure-log rule.
void set_clock(std::shared_ptr<platform::Clock> clock);
void reset_for_tests();
std::size_t label_count();
}  // namespace channel_testing

}  // namespace vantle
