/*
 * Records the first time each of four milestones of an install happens and keeps that record in a
 * small JSON file. At start-up load_first_steps reads or creates the record, cleans it and puts it
 * into a slot guarded by a mutex. After that the event tap maps event names to step names, and
 * note_first_step updates the slot and saves. The atomic flag first_steps_open lets the tap return
 * without taking the lock once nothing is left to watch. A step that arrives while the slot is
 * empty is dropped.
 */
#include "stats/first_steps.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "json/reader.h"
#include "json/writer.h"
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
        "FirstSteps", {{"counted", false}, {"done", false}, {"waiting", false}}, false};
    FirstSteps r;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& field) -> Status {
            // The index is the field's position in the spec above: 0 is counted, 1 done, 2
            // waiting. Reordering the spec means changing this branch too.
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
    if (!event_mirrors().first_steps_open.load()) return;
    // Three of the four steps come from events; "first_start" has none and is marked by
    // load_first_steps. Other event names give null and are ignored.
    const char* step = name == "share-completed" ? "first_share"
                       : name == "game-started"  ? "first_game"
                       : name == "clip-saved"    ? "first_clip"
                                                 : nullptr;
    if (step) note_first_step(step);
}

}  // namespace

void keep_known_steps(std::vector<std::string>& list) {
    std::erase_if(list, [](const std::string& s) {
        return std::find(kStepNames.begin(), kStepNames.end(), s) == kStepNames.end();
    });
}

void dedup_steps(std::vector<std::string>& list) {
    list.erase(std::unique(list.begin(), list.end()), list.end());
}

bool mark_first_step(FirstSteps& record, const std::string& step, bool queue) {
    // False also means the record is unchanged, so note_first_step can skip the save.
    if (!record.counted || contains(record.done, step)) return false;
    record.done.push_back(step);
    // The step is done even when it is not queued, so one reached while sharing is off is not
    // queued by a later repeat.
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

std::string first_steps_text(const FirstSteps& record) {
    json::OrderedJson j = json::OrderedJson::object();
    j["counted"] = record.counted;
    j["done"] = record.done;
    j["waiting"] = record.waiting;
    return json::dump(j);
}

void first_steps_save(const FirstSteps& record) {
    auto path = first_steps_path();
    if (!path.ok()) return;
    // A failed write leaves the older file; the next change writes again.
    (void)write_file_atomic(*path, first_steps_text(record), 0600);
}

void note_first_step(const std::string& step) {
    auto& m = event_mirrors();
    auto& slot = first_steps_slot();
    // The lock covers both the change and the write, so two steps noted at once cannot save their
    // records in the wrong order.
    std::lock_guard<std::mutex> lk(slot.mu);
    if (!slot.record) return;
    if (mark_first_step(*slot.record, step, m.share_health.load())) first_steps_save(*slot.record);
    if (first_steps_all_done(*slot.record)) m.first_steps_open.store(false);
}

void load_first_steps(bool fresh) {
    FirstSteps record;
    if (auto stored = first_steps_load(); stored.ok()) {
        record = std::move(stored).value();
        // The copy shows whether cleaning changed a list; an unchanged file is not written again.
        const FirstSteps before = record;
        for (auto* list : {&record.done, &record.waiting}) {
            keep_known_steps(*list);
            dedup_steps(*list);
        }
        if (!record.counted) record.waiting.clear();
        if (record.done != before.done || record.waiting != before.waiting)
            first_steps_save(record);
    } else {
        record.counted = fresh;
        // Needs counted to be set first, as mark_first_step refuses a record that is not counted.
        if (fresh) mark_first_step(record, "first_start", event_mirrors().share_health.load());
        first_steps_save(record);
    }
    // Worked out before the move below, which leaves the local record without usable contents.
    event_mirrors().first_steps_open.store(!first_steps_all_done(record));
    auto& slot = first_steps_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    slot.record = std::move(record);
}

FirstStepsSlot& first_steps_slot() {
    static FirstStepsSlot s;
    return s;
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
