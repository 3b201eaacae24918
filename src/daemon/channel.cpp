/*
 * Reads request lines from a descriptor, runs them in order and writes the reply lines. The loop
 * takes a line from LineReader, parses it, files the command name under the request's id, and then
 * either hands the request to start_level1 or runs it in place and answers. The reply functions
 * get only the id, so they take the filed name back, for the failure log or just to drop it. The
 * names and the last logged failure are process-wide, each behind its own mutex.
 */
#include "daemon/channel.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "buffer/replay_buffer.h"
#include "core/clock.h"
#include "daemon/dispatch.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle {

namespace {

constexpr std::size_t kMaxLabels = 256;
constexpr std::size_t kLoggedMessageChars = 300;
constexpr auto kFailureLogQuiet = std::chrono::seconds(60);
// A request line may nest arrays and objects this deep.
constexpr int kRequestMaxDepth = 128;

struct Labels {
    std::mutex mu;
    std::map<std::string, std::string> map;
};
Labels& labels() {
    static Labels l;
    return l;
}

// Holds a single failure, the last one logged. Two failures that alternate therefore replace each
// other and are logged every time.
struct FailureSlot {
    std::mutex mu;
    std::optional<std::pair<std::string, platform::Clock::MonoTime>> last;
    std::shared_ptr<platform::Clock> clock = platform::system_clock();
};
FailureSlot& failure_slot() {
    static FailureSlot s;
    return s;
}

// Without an id the key is left out; an id of null is a value and is echoed as null.
json::Json reply_object(const RequestId& id) {
    json::Json j = json::Json::object();
    if (id) j["id"] = *id;
    return j;
}

void log_failure(const std::string& label, std::string_view message) {
    // The key holds the whole message, so two messages that differ only beyond the logged part
    // still count as different.
    std::string key = label;
    key += '|';
    key.append(message);
    {
        auto& slot = failure_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        const auto now = slot.clock->now();
        // A suppressed repeat doesn't renew the time: a failure every 10 s is logged at 0 s, 60 s
        // and 120 s. A clock reading earlier than the stored one also counts as within the quiet
        // time.
        if (slot.last && slot.last->first == key &&
            (now < slot.last->second || now - slot.last->second < kFailureLogQuiet))
            return;
        slot.last = std::make_pair(std::move(key), now);
    }
    std::string line = "daemon: " + label + " failed: ";
    line.append(text::take_chars(message, kLoggedMessageChars));
    write_log_line(line);
}

}  // namespace

void put_request_label(const json::Json& id, const std::string& name) {
    auto& l = labels();
    std::lock_guard<std::mutex> lk(l.mu);
    // Dropping all names at the limit bounds the map when replies never come. Requests still open
    // lose just their name, and a failure of theirs is logged as "request".
    if (l.map.size() >= kMaxLabels) l.map.clear();
    // The id's JSON text is the key, so the number 1 and the string "1" stay apart. A repeated id
    // overwrites the earlier name.
    l.map[json::dump(id)] = name;
}

// Removes the name as it returns it. Of two open requests with the same id, the first reply gets
// the name and the second gets none.
std::optional<std::string> take_request_label(const RequestId& id) {
    if (!id) return std::nullopt;
    auto& l = labels();
    std::lock_guard<std::mutex> lk(l.mu);
    auto it = l.map.find(json::dump(*id));
    if (it == l.map.end()) return std::nullopt;
    std::string name = std::move(it->second);
    l.map.erase(it);
    return name;
}

void reply_ok(ReplyWriter& out, const RequestId& id, json::Json data) {
    (void)take_request_label(id);
    json::Json j = reply_object(id);
    j["data"] = std::move(data);
    j["ok"] = true;
    (void)out.write_line(j);
}

// Splices the text in unchecked: it must be one complete JSON value without a line feed, or the
// reply would no longer be one line. Data [1] with id 7 gives {"data":[1],"id":7,"ok":true}.
void reply_ok_text(ReplyWriter& out, const RequestId& id, const std::string& data_text) {
    (void)take_request_label(id);
    std::string line;
    line.reserve(data_text.size() + 64);
    line += "{\"data\":";
    line += data_text;
    if (id) {
        line += ",\"id\":";
        line += json::dump(*id);
    }
    line += ",\"ok\":true}";
    (void)out.write_text_line(std::move(line));
}

void reply_err(ReplyWriter& out, const RequestId& id, std::string_view message) {
    const std::string label = take_request_label(id).value_or("request");
    log_failure(label, message);
    json::Json j = reply_object(id);
    // Texts from outside (file names, child output) may not be UTF-8.
    j["error"] = text::lossy_utf8(message);
    j["ok"] = false;
    (void)out.write_line(j);
}

json::Json status_snapshot(SharedState& state) {
    auto st = lock_or_recover(state);
    json::Json j = json::Json::object();
    j["buffer_seconds"] = st->settings.buffer_seconds;
    // Rounds to the nearest second, 12499 ms to 12 and 12500 ms to 13, with no cap at the
    // configured length.
    j["buffered_seconds"] = (st->buffer->held_ms_at(now_mono()) + 500) / 1000;
    j["game"] = st->game ? json::Json(st->game->name) : json::Json(nullptr);
    j["hotkey"] = st->settings.hotkey;
    j["status"] = status_name_text(st->status);
    return j;
}

// Lines already buffered are given out before the stop or the descriptor is looked at, so a stop
// never holds back a complete line.
LineReader::Got LineReader::next_unless(int stop_fd) {
    while (true) {
        // The search resumes at scanned_, so a long line that arrives in many chunks isn't
        // searched from its start each time.
        if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl + 1);
            buf_.erase(0, nl + 1);
            scanned_ = 0;
            return {std::move(line)};
        }
        scanned_ = buf_.size();
        // Bytes left without a line feed are given out once as the last line; the call after that
        // finds the buffer empty and returns none.
        if (eof_) {
            if (buf_.empty()) return {};
            std::string line = std::move(buf_);
            buf_.clear();
            scanned_ = 0;
            return {std::move(line)};
        }
        if (stop_fd >= 0) {
            // The stop descriptor is checked first, so when both are ready the input stays unread.
            // Any event on it counts, a hang-up or an error included.
            pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // Polling failed: the read below waits as the loop's own reads do.
            } else if (fds[0].revents != 0) {
                return {std::nullopt, true};
            }
        }
        char chunk[65536];
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read error or a closed/invalid handle counts as the end of input.
            eof_ = true;
            continue;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

// The search must start again at 0, or it would pass over the line feed just inserted. The line
// has to keep its own line feed, or it would run into the bytes that follow.
void LineReader::put_back(std::string line) {
    buf_.insert(0, line);
    scanned_ = 0;
}

// The result points into the caller's text, which must outlive it.
std::string_view request_text(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return text::trim(line);
}

namespace {

struct RequestHead {
    RequestId id;
    std::string name;
};

// The `id` and command name of a parsed request line (no `id` and the empty name for a
// value that is not an object).
RequestHead request_head(const json::Json& request) {
    RequestHead head;
    if (!request.is_object()) return head;
    if (auto it = request.find("id"); it != request.end()) head.id = *it;
    if (auto it = request.find("cmd"); it != request.end() && it->is_string()) head.name = it->get<std::string>();
    return head;
}

}  // namespace

std::optional<RequestId> quit_request(std::string_view text) {
    auto parsed = json::parse_json(text, kRequestMaxDepth);
    if (!parsed.ok()) return std::nullopt;
    RequestHead head = request_head(*parsed);
    if (head.name != "quit") return std::nullopt;
    return std::move(head.id);
}

void reply_bye(ReplyWriter& out, const RequestId& id) {
    json::Json data = json::Json::object();
    data["bye"] = true;
    reply_ok(out, id, std::move(data));
}

void run_command_loop(LineReader& in, CommandContext& ctx) {
    ReplyWriter& out = *ctx.writer;
    while (auto raw = in.next()) {
        if (!text::is_valid_utf8(*raw)) break;
        const std::string_view line = request_text(*raw);
        if (line.empty()) continue;

        auto parsed = json::parse_json(line, kRequestMaxDepth);
        if (!parsed.ok()) {
            reply_err(out, std::nullopt, "not JSON");
            continue;
        }
        const json::Json& request = *parsed;
        auto [id, name] = request_head(request);
        // Filed before the command runs, because the reply takes the name away. A request without
        // a command name is filed under the empty one.
        if (id) put_request_label(*id, name);

        if (name == "quit") {
            reply_bye(out, id);
            break;
        }
        // True means the request has been taken over: no reply is written here, and running it
        // below as well would handle it twice.
        if (start_level1(name, request, id, ctx)) continue;
        // Runs on this thread, so the next line waits until the command has returned.
        auto result = handle_command(name, request, ctx);
        if (result.ok())
            reply_ok(out, id, std::move(result).value());
        else
            reply_err(out, id, result.error());
    }
}

namespace channel_testing {
// The stored failure keeps its time from the old clock. If the new clock starts earlier, a repeat
// of that failure stays quiet until reset_for_tests clears it.
void set_clock(std::shared_ptr<platform::Clock> clock) {
    auto& slot = failure_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    slot.clock = std::move(clock);
}
// The two mutexes are taken one after the other, never together, so no lock order arises.
void reset_for_tests() {
    {
        auto& slot = failure_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        slot.last.reset();
        slot.clock = platform::system_clock();
    }
    auto& l = labels();
    std::lock_guard<std::mutex> lk(l.mu);
    l.map.clear();
}
std::size_t label_count() {
    auto& l = labels();
    std::lock_guard<std::mutex> lk(l.mu);
    return l.map.size();
}
}  // namespace channel_testing

}  // namespace vantle
