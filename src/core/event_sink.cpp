/*
 * Runs each event through a process-wide list of taps and stops payloads that fail to convert. The
 * list is never changed in place: registering copies it, appends and swaps the pointer under the
 * lock, while a run takes only the pointer there.
 */
#include "core/event_sink.h"

#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "core/log.h"

namespace vantle {

namespace {

// Registration replaces the list; an event holds on to the list it started with, so
// taps run without the lock and events from several threads run them side by side.
struct TapRegistry {
    std::mutex mu;
    // Starts as an empty list, not null, so a run can dereference it unchecked.
    std::shared_ptr<const std::vector<EventTap>> taps =
        std::make_shared<const std::vector<EventTap>>();
};
TapRegistry& tap_registry() {
    static TapRegistry r;
    return r;
}

}  // namespace

Status emit_json_value(EventSink& sink, std::string_view name,
                       const std::function<json::Json()>& convert) {
    json::Json value;
    try {
        // Only the conversion is inside the try, so an exception from `emit` reaches the caller.
        value = convert();
    } catch (const std::exception& e) {
        std::string text = std::string("payload did not serialize: ") + e.what();
        write_log_line("events: dropping '" + std::string(name) + "' — " + text);
        return Err(text);
    }
    return sink.emit(name, value);
}

void emit_capture_stalled(EventSink& sink, const std::string& text) {
    (void)sink.emit("capture-stalled", text);
}

void register_event_tap(EventTap tap) {
    auto& r = tap_registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto next = std::make_shared<std::vector<EventTap>>(*r.taps);
    next->push_back(std::move(tap));
    r.taps = std::move(next);
}

void run_event_taps(std::string_view name, const json::Json& payload) {
    std::shared_ptr<const std::vector<EventTap>> taps;
    {
        auto& r = tap_registry();
        std::lock_guard<std::mutex> lk(r.mu);
        taps = r.taps;
    }
    // With the lock released, a tap may register another without deadlock; the new one first runs
    // on a later event. A tap that throws keeps the taps after it from running.
    for (const auto& tap : *taps) tap(name, payload);
}

std::string payload_string(const json::Json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

void clear_event_taps_for_tests() {
    auto& r = tap_registry();
    std::lock_guard<std::mutex> lk(r.mu);
    r.taps = std::make_shared<const std::vector<EventTap>>();
}

}  // namespace vantle
