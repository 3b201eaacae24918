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

// Standard input, read through one buffer for the daemon's whole life: by the start-up
// watch while the daemon starts, then by the command loop.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    // One line with its line feed (or the last bytes before the end); none at the end
    // of input or on a read error (a closed or invalid handle counts as the end).
    std::optional<std::string> next() { return next_unless(-1).line; }

    // The same, unless `stop_fd` becomes readable first (`stopped`: what was read of a
    // line so far stays for the next call). -1: no stop.
    struct Got {
        std::optional<std::string> line;
        bool stopped = false;
    };
    Got next_unless(int stop_fd);

    // Puts a line `next` gave back in front, to be given again.
    void put_back(std::string line);

private:
    int fd_;
    std::string buf_;
    std::size_t scanned_ = 0;
    bool eof_ = false;
};

// The line without its line feed (and a carriage return before it) and the white space
// around it: empty for a line that asks nothing.
std::string_view request_text(std::string_view line);

// The `id` of the request in a line's text when it is `quit` (std::nullopt inside for a
// quit without `id`); none when it is another request or not JSON.
std::optional<RequestId> quit_request(std::string_view text);

// Answers `quit` ({"bye":true}).
void reply_bye(ReplyWriter& out, const RequestId& id);

// Reads requests until end of input, a read error, a line that is not UTF-8, or `quit`.
void run_command_loop(LineReader& in, CommandContext& ctx);

namespace channel_testing {
// The clock of the 60-second failure-log rule.
void set_clock(std::shared_ptr<platform::Clock> clock);
void reset_for_tests();
std::size_t label_count();
}  // namespace channel_testing

}  // namespace vantle
