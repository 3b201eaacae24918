// The clip save: the one entry every trigger calls (`request_clip_save`), the save
// thread that reports the outcome, and what they share.
//
// Road of a save: the entry decides under the state lock (start, wait for a running
// save, nothing buffered, refused), sets the status to "saving", gives the immediate
// feedback and starts the save thread; the thread runs the cut (pipeline_cut.h), which
// chooses the folder, takes or copies the frames, writes the clip and gives the status
// back; the thread then reports `clip-saved` (or `clip-save-failed`).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capture/save_port.h"
#include "core/state.h"
#include "core/event_sink.h"
#include "pipeline/neighbours.h"
#include "platform/clock.h"

namespace vantle {

// What the save thread receives.
struct SaveRequest {
    std::string encoder_path;
    std::optional<std::uint32_t> seconds;
    StateHandle state;
    SinkHandle sink;
    std::optional<std::string> label;
    SaveDone on_done;
    bool automatic = false;
};

// The result of a cut: the clip's path and an optional sound warning, or one message.
struct SaveOutcome {
    bool ok = false;
    std::string path;
    std::optional<std::string> warning;
    std::string message;

    static SaveOutcome success(std::string path, std::optional<std::string> warning) {
        return SaveOutcome{true, std::move(path), std::move(warning), {}};
    }
    static SaveOutcome failure(std::string message) { return SaveOutcome{false, {}, std::nullopt, std::move(message)}; }
};

// Asks for a clip. Returns at once: true when a save thread or a wait thread was
// started, false when the request was refused or handed to the nothing-buffered
// responder. `seconds` absent or 0 means the `buffer_seconds` setting. `on_done`, when
// given, is called exactly once with the clip path or a failure text.
bool request_clip_save(const SinkHandle& sink, const StateHandle& state, std::optional<std::uint32_t> seconds,
                       SaveDone on_done, bool automatic, std::optional<std::string> label, bool allow_when_idle);

// Emits why nothing is recorded, after the overlay; with notifications off nothing at all.
void emit_not_recording_reason(SharedState& state, EventSink& sink, std::string_view event);

// The body of the save thread: runs the cut and reports the outcome.
void save_thread(SaveRequest req);

// ---- Process-wide values of the save -------------------------------------------------

// Installs capture's save port (capture/save_port.h): a session recording's final save
// goes through `request_clip_save`, and its journals are let go of through the
// installed save neighbours. Called at start-up.
void connect_capture_saves();

// The clock every wait and time stamp of the save reads.
std::shared_ptr<platform::Clock> save_clock();

namespace pipeline_testing {
void set_clock(std::shared_ptr<platform::Clock> clock);
// Whether the running save is automatic.
bool running_save_automatic();
}  // namespace pipeline_testing

}  // namespace vantle
