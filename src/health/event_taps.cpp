#include "health/event_taps.h"

#include "capture/health_port.h"
#include "core/clock.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/services.h"
#include "game_fixes/names.h"
#include "health/tables.h"
#include "util/saturating.h"
#include "util/text.h"

namespace vantle {

namespace {

void sat_inc(std::uint32_t& v) { v = sat_add_u32(v, 1); }

void feed_capture_health(std::string_view name, const json::Json& payload) {
    if (!event_mirrors().capture_health.load()) return;
    const bool started = name == "game-started", stopped = name == "game-stopped";
    const bool error = name == "capture-error", black = name == "capture-blackframe";
    if (!started && !stopped && !error && !black) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    const auto now = now_mono();
    if (error || black) {
        if (t.session) {
            auto it = t.rows.find(t.session->first);
            if (it != t.rows.end()) sat_inc(error ? it->second.errors : it->second.black);
        }
        return;
    }
    const bool changed = capture_health_close_session(t, now);
    if (started) {
        auto key = game_fixes::clean_exe_name(payload_string(payload, "executable"));
        auto display = game_fixes::clean_game_name(payload_string(payload, "name"));
        if (key && display && !t.excluded.count(*key) &&
            (t.rows.count(*key) || t.rows.size() < 200)) {
            auto& row = t.rows[*key];
            row.name = *display;
            sat_inc(row.sessions);
            t.session = std::make_pair(*key, now);
        }
    }
    if (changed) services().health->capture_health_save();
}

// Capture's stalls and frozen pictures count against the game whose session is open.
void count_capture_trouble(capture::CaptureTrouble what) {
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.session) return;
    auto row = t.rows.find(t.session->first);
    if (row == t.rows.end()) return;
    sat_inc(what == capture::CaptureTrouble::Stall ? row->second.stalls : row->second.frozen);
}

void feed_release_health(std::string_view name) {
    if (!event_mirrors().release_health.load() || test_recorder_root()) return;
    std::uint32_t ReleaseCounts::*counter = nullptr;
    if (name == "clip-saved") counter = &ReleaseCounts::saves;
    else if (name == "clip-save-failed") counter = &ReleaseCounts::save_failures;
    else if (name == "game-started") counter = &ReleaseCounts::capture_starts;
    else if (name == "capture-error") counter = &ReleaseCounts::capture_errors;
    else return;
    auto& t = release_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.loaded) return;
    sat_inc(t.versions[PROGRAM_VERSION].*counter);
    release_health_trim(t, 4);
    services().health->release_health_save();
}

}  // namespace

namespace health {

void register_capture_health_tap() {
    register_event_tap(&feed_capture_health);
    capture::set_capture_trouble_counter(&count_capture_trouble);
}

void register_release_health_tap() {
    register_event_tap([](std::string_view name, const json::Json&) { feed_release_health(name); });
}

}  // namespace health
}  // namespace vantle
