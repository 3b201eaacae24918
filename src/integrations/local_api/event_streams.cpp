#include "integrations/local_api/event_streams.h"

#include <mutex>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"

namespace vantle {

namespace {

bool is_stream_event(std::string_view n) {
    return n == "clip-saved" || n == "clip-save-failed" || n == "moment-saved" ||
           n == "game-started" || n == "game-stopped";
}

struct Subscribers {
    std::mutex mu;
    std::vector<EventStreamSender> senders;
};
Subscribers& subscribers() {
    static Subscribers s;
    return s;
}

void feed_event_streams(std::string_view name, const json::Json& payload) {
    if (!is_stream_event(name)) return;
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.empty()) return;
    std::string text = "event: ";
    text.append(name);
    text += "\ndata: ";
    text += json::dump(payload);
    text += "\n\n";
    std::vector<EventStreamSender> kept;
    kept.reserve(subs.senders.size());
    for (auto& s : subs.senders)
        if (s(text)) kept.push_back(std::move(s));
    subs.senders = std::move(kept);
}

}  // namespace

Status add_event_stream(EventStreamSender sender) {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    if (subs.senders.size() >= kMaxEventStreams) return Err("too many event streams");
    subs.senders.push_back(std::move(sender));
    return Ok();
}

std::size_t event_stream_count() {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    return subs.senders.size();
}

void close_event_streams_for_tests() {
    auto& subs = subscribers();
    std::lock_guard<std::mutex> lk(subs.mu);
    subs.senders.clear();
}

namespace local_api {

void register_event_taps() { register_event_tap(&feed_event_streams); }

}  // namespace local_api
}  // namespace vantle
