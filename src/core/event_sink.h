// The event sink: every subsystem tells the UI things on its own initiative through
// it. Before an event line is written, the sink feeds the bookkeeping that follows
// events (local API event streams, capture and release health, first steps, the game
// context watcher, voice listening, game-session chimes).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "daemon/stdout_writer.h"
#include "json/reader.h"
#include "core/log.h"
#include "util/result.h"

namespace vantle {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Runs the bookkeeping for the event, then writes {"event":name,"payload":payload}.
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

class StdoutEventSink final : public EventSink, public std::enable_shared_from_this<StdoutEventSink> {
public:
    StdoutEventSink(WriterHandle writer, StateHandle state)
        : writer_(std::move(writer)), state_(std::move(state)) {}
    Status emit(std::string_view name, const json::Json& payload) override;
    void overlay_show() override;
    void overlay_destroy() override;
    void mark_overlay_shown() override;
    bool clone_handle() override;

private:
    WriterHandle writer_;
    StateHandle state_;
};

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
// Process-wide mirrors of settings that the sink reads without the state lock.
struct EventMirrors {
    std::atomic<bool> capture_health{false};   // capture-health recording
    std::atomic<bool> release_health{false};   // release-health counting
    std::atomic<bool> share_health{false};     // new first steps are queued for reporting
    std::atomic<bool> first_steps_open{false};
    std::atomic<bool> clip_name_context{false};
    std::atomic<bool> sound_game_session{false};
    std::atomic<bool> voice_running{false};
    std::atomic<std::uint32_t> sound_volume{100};
};
EventMirrors& event_mirrors();

// Sets the health mirror flags from the settings and, with sharing off, empties the
// first-steps reporting queue (saving the record when it changed). Start-up and every
// settings save run it.
void health_snapshot(const Settings& settings);

// ---------------------------------------------------------------------------------
// Local API event streams. A sender answers false once its receiving end is gone.
using EventStreamSender = std::function<bool(const std::string& text)>;
inline constexpr std::size_t kMaxEventStreams = 8;
// Adds a sender; "too many event streams" when 8 are open.
Status add_event_stream(EventStreamSender sender);
std::size_t event_stream_count();

// ---------------------------------------------------------------------------------
// First steps.
struct FirstSteps {
    bool counted = false;
    std::vector<std::string> done;
    std::vector<std::string> waiting;
};
void first_steps_keep_known(std::vector<std::string>& list);
void dedup_adjacent(std::vector<std::string>& list);
bool first_steps_record(FirstSteps& record, const std::string& step, bool queue);
bool first_steps_all_done(const FirstSteps& record);
// `first-steps.json` in the configuration folder.
Result<std::filesystem::path> first_steps_path();
// Reads the file; an error when it is missing or does not read as a record.
Result<FirstSteps> first_steps_load();
// Writes the record (keys counted, done, waiting) through a temporary file and a
// rename; failures are logged.
void first_steps_save(const FirstSteps& record);
// The process-wide slot (empty until start-up fills it).
struct FirstStepsSlot {
    std::mutex mu;
    std::optional<FirstSteps> record;
};
FirstStepsSlot& first_steps_slot();

// ---------------------------------------------------------------------------------
// Capture health and release health tables (their files belong to the health
// reporting subsystem, reached through HealthService).
struct CaptureHealthRow {
    std::string name;
    std::uint64_t seconds = 0;
    std::uint32_t sessions = 0, stalls = 0, black = 0, frozen = 0, errors = 0;
};
struct CaptureHealthTable {
    std::mutex mu;
    std::map<std::string, CaptureHealthRow> rows;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> session;
    std::set<std::string> excluded;
};
CaptureHealthTable& capture_health_table();
// Closes the current session into its row (whole seconds, saturating; nothing when
// `now` is before the start). Answers whether there was a session. Caller holds mu.
bool capture_health_close_session(CaptureHealthTable& t, std::chrono::steady_clock::time_point now);

struct ReleaseCounts {
    std::uint32_t starts = 0, saves = 0, save_failures = 0, capture_starts = 0,
                  capture_errors = 0;
};
struct ReleaseHealthTable {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, ReleaseCounts> versions;
};
ReleaseHealthTable& release_health_table();
// Removes the first versions in byte order other than the current one while the
// table holds more than `keep`.
void release_health_trim(ReleaseHealthTable& t, std::size_t keep);

// ---------------------------------------------------------------------------------
// Game context.
std::uint64_t game_context_generation();
void game_context_reset();

// Trimmed display name; none when empty, longer than 80 characters or holding a
// control character.
std::optional<std::string> clean_display_name(std::string_view s);
// The capture-health game key: trimmed, ASCII lower-cased, 5..120 bytes, ending in
// ".exe", no control character and none of \ / * ? " < > |.
std::optional<std::string> lowercase_nonempty(std::string_view s);

namespace events_testing {
void reset_for_tests();
}

}  // namespace vantle
