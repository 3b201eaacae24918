#include "stats/first_steps.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/log.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/atomic_file.h"

namespace vantle {

namespace {

constexpr std::array<std::string_view, 4> kStepNames = {"first_start", "first_game",
                                                        "first_clip", "first_share"};
bool contains(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

Result<FirstSteps> read_first_steps(json::JsonIn& in) {
    static const json::RecordSpec spec{
        "FirstSteps", {{"counted", true}, {"done", true}, {"waiting", true}}, false};
    FirstSteps r;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& field) -> Status {
            if (i == 0) {
                VANTLE_ASSIGN_OR_RETURN(r.counted, json::read_bool(field));
            } else {
                VANTLE_ASSIGN_OR_RETURN(auto list, json::read_string_list(field));
                (i == 1 ? r.done : r.waiting) = std::move(list);
            }
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return r;
}

void feed_first_steps(std::string_view name) {
    auto& m = event_mirrors();
    if (!m.first_steps_open.load()) return;
    const char* step = name == "share-completed" ? "first_share"
                       : name == "game-started"  ? "first_game"
                       : name == "clip-saved"    ? "first_clip"
                                                 : nullptr;
    if (!step) return;
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    if (!slot.record) return;
    if (first_steps_record(*slot.record, step, m.share_health.load()))
        first_steps_save(*slot.record);
    if (first_steps_all_done(*slot.record)) m.first_steps_open.store(false);
}

}  // namespace

void first_steps_keep_known(std::vector<std::string>& list) {
    std::erase_if(list, [](const std::string& s) {
        return std::find(kStepNames.begin(), kStepNames.end(), s) == kStepNames.end();
    });
}

void dedup_adjacent(std::vector<std::string>& list) {
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool first_steps_record(FirstSteps& record, const std::string& step, bool queue) {
    if (!record.counted || contains(record.done, step)) return false;
    record.done.push_back(step);
    if (queue) record.waiting.push_back(step);
    return true;
}

bool first_steps_all_done(const FirstSteps& record) {
    if (!record.counted) return true;
    return std::all_of(kStepNames.begin(), kStepNames.end(),
                       [&](std::string_view s) { return contains(record.done, s); });
}

Result<std::filesystem::path> first_steps_path() {
    VANTLE_ASSIGN_OR_RETURN(auto dir, config_dir_path());
    return dir / "first-steps.json";
}

Result<FirstSteps> first_steps_load() {
    VANTLE_ASSIGN_OR_RETURN(auto path, first_steps_path());
    VANTLE_ASSIGN_OR_RETURN(auto bytes, read_small_file(path, 1 << 20));
    return json::from_text<FirstSteps>(bytes, &read_first_steps);
}

void first_steps_save(const FirstSteps& record) {
    auto path = first_steps_path();
    if (!path.ok()) {
        write_log_line("first steps: not saved: " + path.error());
        return;
    }
    json::OrderedJson j = json::OrderedJson::object();
    j["counted"] = record.counted;
    j["done"] = record.done;
    j["waiting"] = record.waiting;
    if (auto st = write_file_atomic(*path, json::dump_pretty(j), 0600); !st.ok())
        write_log_line("first steps: not saved: " + st.error());
}

FirstStepsSlot& first_steps_slot() {
    static FirstStepsSlot s;
    return s;
}

void health_snapshot(const Settings& settings) {
    auto& m = event_mirrors();
    const bool on = settings.share_capture_health;
    m.capture_health.store(on);
    m.release_health.store(on);
    m.share_health.store(on);
    if (on) return;
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    if (slot.record && !slot.record->waiting.empty()) {
        slot.record->waiting.clear();
        first_steps_save(*slot.record);
    }
}

void reset_first_steps_for_tests() {
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    slot.record.reset();
}

namespace stats {

void register_event_taps() {
    register_event_tap([](std::string_view name, const json::Json&) { feed_first_steps(name); });
}

}  // namespace stats
}  // namespace vantle
