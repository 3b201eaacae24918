/*
 * Turns daemon events, the overlay ones included, into lines of JSON with an `event` name and a
 * `payload`.
 */
#include "daemon/stdout_event_sink.h"

#include "core/folders.h"

namespace vantle {

Status StdoutEventSink::emit(std::string_view name, const json::Json& payload) {
    // Taps run before the write, so they see the event even when writing the line fails.
    run_event_taps(name, payload);
    json::Json line = json::Json::object();
    line["event"] = std::string(name);
    line["payload"] = payload;
    return writer_->write_line(line);
}

void StdoutEventSink::overlay_show() { (void)emit("overlay-show", nullptr); }
void StdoutEventSink::overlay_destroy() { (void)emit("overlay-destroy", nullptr); }

void StdoutEventSink::mark_overlay_shown() {
    // Takes the state lock itself, so the caller must not already hold it.
    auto st = lock_or_recover(*state_);
    st->overlay_shown = true;
}

bool StdoutEventSink::clone_handle() {
    auto copy = std::make_shared<StdoutEventSink>(writer_, state_);
    if (!test_recorder_root()) {
        auto st = lock_or_recover(*state_);
        (void)st;
    }
    return false;
}

}  // namespace vantle
