/*
 * Counts events in the running version's row and writes the table to disk after each count. The
 * two add functions and the bump hand a small lambda to `count_release`, which checks the
 * switches, takes the table's lock, changes the row, trims and saves, all under that one lock.
 * `release_health_switch` must have loaded the table before a count can land. Reading is all or
 * nothing: one bad or repeated field makes the file read as empty.
 */
#include "health/release_health.h"

#include <atomic>
#include <limits>
#include <unistd.h>

#include "core/event_mirrors.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/services.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/atomic_file.h"
#include "util/saturating.h"

namespace vantle {

namespace {

constexpr std::size_t kReleaseMaxVersions = 4;
// 4 << 20 is 4,194,304 bytes, passed as the limit when the switch reads the file back.
constexpr std::size_t kReleaseFileMax = 4 << 20;

std::atomic<bool> g_page_boot_counted{false};

std::uint32_t ReleaseCounts::*release_update_member(UpdateCounter c) {
    switch (c) {
        case UpdateCounter::update_staged: return &ReleaseCounts::update_staged;
        case UpdateCounter::update_applied: return &ReleaseCounts::update_applied;
        case UpdateCounter::update_installed: return &ReleaseCounts::update_installed;
        case UpdateCounter::update_waited_game: return &ReleaseCounts::update_waited_game;
        case UpdateCounter::update_landed: return &ReleaseCounts::update_landed;
        case UpdateCounter::update_failed: return &ReleaseCounts::update_failed;
    }
    // Reached only by a value outside the enumerators, which would then count as `update_staged`.
    return &ReleaseCounts::update_staged;
}

// The common steps of every count: only while counting is on, outside test-recorder
// mode and with the table present; the row of this version; at most four versions.
template <class Raise>
void count_release(Raise raise) {
    // The mirror is read without the lock, so counting costs little while it is off. `loaded` is
    // still checked under the lock, because the switch flips the mirror first and loads the table
    // afterwards; a count that falls between the two is dropped.
    if (!event_mirrors().release_health.load() || test_recorder_root()) return;
    auto& t = release_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.loaded) return;
    raise(t.versions[PROGRAM_VERSION]);
    // Trimming follows the creation of the row, so the current version is among the four: with
    // four older rows the new one makes five, and one older row goes.
    release_health_trim(t, kReleaseMaxVersions);
    // Saved with the lock still held, since the save reads the table without locking. Taking this
    // mutex again inside the save would deadlock.
    services().health->release_health_save();
}

Result<std::map<std::string, std::uint32_t>> read_release_encoders(json::JsonIn& in) {
    VANTLE_TRY(in.begin_object("a map"));
    std::map<std::string, std::uint32_t> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(auto key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(auto n, json::read_u32(in));
        // `emplace` leaves an existing entry alone and answers false, which is how a repeated
        // label is noticed.
        if (!out.emplace(*key, n).second) return in.error("duplicate field `" + *key + "`");
    }
    return out;
}

Result<ReleaseCounts> read_release_counts(json::JsonIn& in) {
    // Field numbers follow the order of insertion: 0 to 12 are the entries of `kReleaseCounters`
    // and 13 is `encoders`. The callback below relies on this, so a new plain counter belongs in
    // the array, not after `encoders`.
    static const json::RecordSpec spec = [] {
        json::RecordSpec s{"Counts", {}, false};
        for (const auto& f : kReleaseCounters) s.fields.push_back({f.name, false});
        s.fields.push_back({"encoders", false});
        return s;
    }();
    ReleaseCounts c;
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& field) -> Status {
            if (i < std::size(kReleaseCounters)) {
                VANTLE_ASSIGN_OR_RETURN(c.*kReleaseCounters[i].member, json::read_u32(field));
            } else {
                VANTLE_ASSIGN_OR_RETURN(c.encoders, read_release_encoders(field));
            }
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return c;
}

Result<std::map<std::string, ReleaseCounts>> read_release_rows(json::JsonIn& in) {
    VANTLE_TRY(in.begin_object("a map"));
    std::map<std::string, ReleaseCounts> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(auto key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(auto row, read_release_counts(in));
        if (!out.emplace(*key, std::move(row)).second)
            return in.error("duplicate field `" + *key + "`");
    }
    return out;
}

}  // namespace

std::string release_health_text(const std::map<std::string, ReleaseCounts>& rows) {
    // The ordered type keeps insertion order, so the counters appear in the order of
    // `kReleaseCounters`, with `encoders` last.
    json::OrderedJson j = json::OrderedJson::object();
    for (const auto& [version, c] : rows) {
        json::OrderedJson row = json::OrderedJson::object();
        for (const auto& f : kReleaseCounters) row[f.name] = c.*f.member;
        json::OrderedJson enc = json::OrderedJson::object();
        for (const auto& [label, n] : c.encoders) enc[label] = n;
        row["encoders"] = std::move(enc);
        j[version] = std::move(row);
    }
    return json::dump(j);
}

std::map<std::string, ReleaseCounts> read_release_health(std::string_view text) {
    auto rows = json::from_text<std::map<std::string, ReleaseCounts>>(text, &read_release_rows);
    if (!rows.ok()) return {};
    return std::move(rows).value();
}

std::optional<std::filesystem::path> release_health_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "release-health.json";
}

// Each write holds the whole table, so a failed one is made good by the next that succeeds.
void release_health_save() {
    auto path = release_health_path();
    if (!path) return;
    (void)write_file_atomic(*path, release_health_text(release_health_table().versions));
}

// The saturating add keeps a full counter at its maximum instead of wrapping to 0.
void release_health_add(std::uint32_t ReleaseCounts::*counter) {
    count_release([counter](ReleaseCounts& c) { c.*counter = sat_add_u32(c.*counter, 1); });
}

void release_health_add(std::string_view encoder_label) {
    // The lambda runs before `count_release` returns, so the captured view cannot outlive the
    // caller's text.
    count_release([encoder_label](ReleaseCounts& c) {
        auto& n = c.encoders[std::string(encoder_label)];
        n = sat_add_u32(n, 1);
    });
}

void release_health_bump(UpdateCounter counter) { release_health_add(release_update_member(counter)); }

void count_page_boot() {
    // The exchange lets exactly one of several simultaneous callers through. It comes before the
    // mirror check, so a first boot seen while counting is off uses up this run's count.
    if (g_page_boot_counted.exchange(true)) return;
    if (event_mirrors().release_health.load()) release_health_add(&ReleaseCounts::page_boots);
}

void release_health_switch(bool on) {
    const bool was_on = event_mirrors().release_health.exchange(on);
    auto& t = release_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!on) {
        t.loaded = false;
        t.versions.clear();
        // Deleted under the lock: a count that had already passed the mirror check waits, then
        // finds `loaded` false and cannot write the file again.
        if (auto path = release_health_path()) (void)::unlink(path->c_str());
        return;
    }
    // Switching on twice keeps the counts in memory rather than reading the file again.
    if (was_on && t.loaded) return;
    t.versions.clear();
    if (auto path = release_health_path()) {
        if (auto text = read_small_file(*path, kReleaseFileMax); text.ok())
            t.versions = read_release_health(*text);
    }
    // Set even when there was no file or it could not be read; counting then starts from an empty
    // table.
    t.loaded = true;
}

namespace release_health_testing {
void reset_page_boot() { g_page_boot_counted.store(false); }
}  // namespace release_health_testing

}  // namespace vantle
