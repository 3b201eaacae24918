// The event sink: every subsystem tells the UI things on its own initiative through
// it. Subsystems that follow events (health counters, first steps, the game context,
// local API event streams, voice listening, game cues) register event taps at
// start-up; the sink runs them before it writes each event line, so core never has to
// know who listens.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Runs the event taps, then writes {"event":name,"payload":payload}.
    // The error is the system's text of a failed write.
    virtual Status emit(std::string_view name, const json::Json& payload) = 0;
    virtual bool default_query() { return false; }
    // `overlay-show` / `overlay-destroy` with a null payload; write failures ignored.
    virtual void overlay_show() = 0;
    virtual void overlay_destroy() = 0;
    // Sets the state's `overlay_shown` flag; takes the state lock (callers must not
    // hold it).
    virtual void mark_overlay_shown() = 0;
    virtual bool clone_handle() = 0;
};

using SinkHandle = std::shared_ptr<EventSink>;

// Converts a payload with the JSON writer and emits it. A payload that does not
// convert is not written: "payload did not serialize: <message>" is logged and returned.
Status emit_json_value(EventSink& sink, std::string_view name,
                       const std::function<json::Json()>& convert);
template <class T>
Status emit_json(EventSink& sink, std::string_view name, const T& payload) {
    return emit_json_value(sink, name, [&] { return json::Json(payload); });
}

// `capture-stalled` with the text as a JSON string; the result is ignored.
void emit_capture_stalled(EventSink& sink, const std::string& text);

// ---------------------------------------------------------------------------------
// Event taps: what a subsystem does with an event before its line is written. A tap
// runs on the emitting thread, so it tests the name first and keeps the common event
// cheap; it must not emit events itself.
using EventTap = std::function<void(std::string_view name, const json::Json& payload)>;

// Adds a tap. Owners register theirs once at start-up, before the first event; taps
// run in the order they were registered.
void register_event_tap(EventTap tap);
// Runs every registered tap on the event (what a sink does before writing it).
void run_event_taps(std::string_view name, const json::Json& payload);
// Forgets every tap (tests).
void clear_event_taps_for_tests();

// The payload's string member `key`; empty when the payload is not an object or the
// member is missing or not a string.
std::string payload_string(const json::Json& payload, const char* key);

}  // namespace vantle
