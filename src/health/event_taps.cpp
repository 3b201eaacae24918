/*
 * Turns daemon events and capture callbacks into the counters of capture health and release
 * health. Each of the two register functions hooks up one side: an event tap that picks events by
 * name, and callbacks for things that do not arrive here as events. The sides are independent, so
 * one event, such as `capture-error`, can count in both.
 */
#include "health/event_taps.h"

#include "capture/encoder_failures.h"
#include "capture/health_port.h"
#include "core/event_sink.h"
#include "encoder/encoder_lists.h"
#include "health/capture_health.h"
#include "health/release_health.h"

namespace vantle {

namespace {

// A payload that is no object, a missing member and a member that is not a string all give
// nullopt, so a malformed event cannot throw here. A `game-started` without a usable executable
// still ends the previous session but opens none.
std::optional<std::string> text_member(const json::Json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void feed_capture_health(std::string_view name, const json::Json& payload) {
    if (name == "game-started")
        capture_health_game_started(text_member(payload, "executable"), text_member(payload, "name"));
    else if (name == "game-stopped")
        capture_health_game_stopped();
    else if (name == "capture-error")
        capture_health_note(CaptureHealthNote::error);
    else if (name == "capture-blackframe")
        capture_health_note(CaptureHealthNote::black);
}

// Capture's stalls and frozen pictures count against the game whose session is open.
void count_capture_trouble(capture::CaptureTrouble what) {
    // Everything other than Stall counts as frozen, so a new kind of trouble would land there
    // until it gets its own case.
    capture_health_note(what == capture::CaptureTrouble::Stall ? CaptureHealthNote::stall
                                                               : CaptureHealthNote::frozen);
}

void feed_release_health(std::string_view name) {
    if (name == "clip-saved") release_health_add(&ReleaseCounts::saves);
    else if (name == "clip-save-failed") release_health_add(&ReleaseCounts::save_failures);
    else if (name == "game-started") release_health_add(&ReleaseCounts::capture_starts);
    else if (name == "capture-error") release_health_add(&ReleaseCounts::capture_errors);
}

}  // namespace

namespace health {

void register_capture_health_tap() {
    register_event_tap(&feed_capture_health);
    capture::set_capture_trouble_counter(&count_capture_trouble);
}

void register_release_health_tap() {
    // Only the event's name matters for these counts; the payload is dropped.
    register_event_tap([](std::string_view name, const json::Json&) { feed_release_health(name); });
    // The encoders the capture thread opens, and the first failure of each encoder in
    // this run.
    capture::set_encoder_start_counter([](std::string_view label) { release_health_add(label); });
    set_encoder_fallback_counter(
        [](std::string_view) { release_health_add(&ReleaseCounts::encoder_fallbacks); });
}

}  // namespace health
}  // namespace vantle
