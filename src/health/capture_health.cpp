/*
 * Keeps one table of rows per game plus at most one running session, a pair of row key and the
 * time up to which seconds were credited. Game events open and close the session, notes raise
 * counters on its row, and the ticks move elapsed seconds into that row and save. The table's
 * mutex guards rows, session and exclusions, and the saves run while it is held. The clock's own
 * mutex may be taken inside the table's, so it must not be held while taking the table's.
 */
#include "health/capture_health.h"

#include <unistd.h>

#include <mutex>

#include "core/clock.h"
#include "core/event_mirrors.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/services.h"
#include "game_fixes/names.h"
#include "health/report.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/saturating.h"
#include "util/threads.h"

namespace vantle {

namespace {

// This limits new keys, not the table: a game that already has a row keeps being counted at 200
// rows, and rows read from the file are not cut to it.
constexpr std::size_t kCaptureMaxNewRows = 200;
// 8 << 20 is 8388608 bytes, or 8 MiB, the size limit passed when reading the file.
constexpr std::size_t kCaptureFileMax = 8 << 20;
constexpr auto kCaptureTickEvery = std::chrono::seconds(300);

std::mutex g_capture_clock_mu;
std::shared_ptr<const platform::Clock> g_capture_clock;

bool capture_health_on() { return event_mirrors().capture_health.load(); }

// Saturates, so a counter at 4294967295 stays there and does not wrap to 0.
void capture_sat_inc(std::uint32_t& v) { v = sat_add_u32(v, 1); }

std::uint64_t capture_whole_seconds(platform::Clock::MonoTime from, platform::Clock::MonoTime to) {
    // A time at or before the start gives 0; without this check a negative difference would turn
    // into a huge unsigned number.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// A custom game's executable as a key: its last path component, ASCII lower case.
std::string capture_excluded_key(std::string_view exe) {
    // Both separators count, whatever the platform: "C:\Games\Foo.EXE" becomes "foo.exe". A path
    // that ends in a separator gives an empty key, which the caller drops.
    const auto cut = exe.find_last_of("/\\");
    if (cut != std::string_view::npos) exe.remove_prefix(cut + 1);
    std::string key(exe);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

Result<CaptureHealthRow> read_capture_row(json::JsonIn& in) {
    static const json::RecordSpec spec{"Row",
                                       {{"name"}, {"sessions"}, {"seconds"}, {"stalls"}, {"black"},
                                        {"frozen"}, {"errors"}},
                                       false};
    CaptureHealthRow r;
    // Indexed by the member's place in the spec minus one, since the name comes first: "stalls" is
    // member 3 and lands in counts[2]. The null slot stands for "seconds", which is 64 bits wide
    // and read separately. Reordering the spec means reordering this array.
    std::uint32_t* counts[] = {&r.sessions, nullptr, &r.stalls, &r.black, &r.frozen, &r.errors};
    auto st = json::read_record(
        in, spec,
        [&](std::size_t i, json::JsonIn& f) -> Status {
            if (i == 0) {
                VANTLE_ASSIGN_OR_RETURN(r.name, json::read_string(f));
            } else if (i == 2) {
                VANTLE_ASSIGN_OR_RETURN(r.seconds, json::read_u64(f));
            } else {
                VANTLE_ASSIGN_OR_RETURN(*counts[i - 1], json::read_u32(f));
            }
            return Ok();
        },
        [](std::size_t) {});
    if (!st.ok()) return std::move(st).take_error();
    return r;
}

Result<std::map<std::string, CaptureHealthRow>> read_capture_rows(json::JsonIn& in) {
    VANTLE_TRY(in.begin_object("a map"));
    std::map<std::string, CaptureHealthRow> out;
    while (true) {
        VANTLE_ASSIGN_OR_RETURN(auto key, in.next_key());
        if (!key) break;
        VANTLE_ASSIGN_OR_RETURN(auto row, read_capture_row(in));
        // A repeated game is an error and not a merge, and read_capture_health then gives up the
        // whole text.
        if (!out.emplace(*key, std::move(row)).second)
            return in.error("duplicate field `" + *key + "`");
    }
    return out;
}

}  // namespace

void set_capture_health_clock(std::shared_ptr<const platform::Clock> clock) {
    std::lock_guard<std::mutex> lk(g_capture_clock_mu);
    g_capture_clock = std::move(clock);
}

platform::Clock::MonoTime capture_health_now() {
    std::shared_ptr<const platform::Clock> clock;
    {
        std::lock_guard<std::mutex> lk(g_capture_clock_mu);
        // The shared pointer is copied so that the clock is read without the mutex and stays alive
        // even if it is replaced meanwhile.
        clock = g_capture_clock;
    }
    return clock ? clock->now() : now_mono();
}

void capture_health_game_started(const std::optional<std::string>& executable,
                                 const std::optional<std::string>& name) {
    if (!capture_health_on()) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    const auto now = capture_health_now();
    // The old session ends before the new game is checked, so a refused game does not let the
    // previous one go on collecting seconds.
    const bool ended = capture_health_end_session(t, now);
    auto key = executable ? game_fixes::clean_exe_name(*executable) : std::nullopt;
    auto display = name ? game_fixes::clean_game_name(*name) : std::nullopt;
    // A game needs both a cleaned key and a cleaned name, must not be excluded, and needs an
    // existing row or room for a new one. Otherwise no session is open afterwards.
    if (key && display && !t.excluded.count(*key) &&
        (t.rows.count(*key) || t.rows.size() < kCaptureMaxNewRows)) {
        auto& row = t.rows[*key];
        row.name = *display;
        capture_sat_inc(row.sessions);
        t.session = std::make_pair(*key, now);
    }
    // Saved only when a session ended; the new row and its session count reach the file with a
    // later save.
    if (ended) services().health->capture_health_save();
}

void capture_health_game_stopped() {
    if (!capture_health_on()) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (capture_health_end_session(t, capture_health_now())) services().health->capture_health_save();
}

void capture_health_note(CaptureHealthNote kind) {
    if (!capture_health_on()) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.session) return;
    auto it = t.rows.find(t.session->first);
    // The running game's row can be missing, for example after its executable became excluded.
    // Looking it up with find avoids creating it again.
    if (it == t.rows.end()) return;
    auto& row = it->second;
    switch (kind) {
        case CaptureHealthNote::error: capture_sat_inc(row.errors); break;
        case CaptureHealthNote::black: capture_sat_inc(row.black); break;
        case CaptureHealthNote::stall: capture_sat_inc(row.stalls); break;
        case CaptureHealthNote::frozen: capture_sat_inc(row.frozen); break;
    }
}

void capture_health_tick(platform::Clock::MonoTime now, bool save) {
    if (!capture_health_on()) return;
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    if (!t.session) return;
    const std::uint64_t d = capture_whole_seconds(t.session->second, now);
    if (auto it = t.rows.find(t.session->first); it != t.rows.end())
        it->second.seconds = sat_add(it->second.seconds, d);
    // The start moves by the credited whole seconds and not to `now`, so fractions add up. With a
    // start at 0 s, a tick at 300.7 s credits 300 and moves the start to 300 s; a tick at 601.2 s
    // then credits 301.
    t.session->second += std::chrono::seconds(d);
    if (save) services().health->capture_health_save();
}

void capture_health_flush() { capture_health_tick(capture_health_now(), true); }

void capture_health_switch(bool on_now, const std::vector<CustomGame>& custom_games) {
    // The exchange tells a real change from a repeated call: switching on while already on must
    // not reload the file over counts not yet saved.
    const bool was_on = event_mirrors().capture_health.exchange(on_now);
    auto& t = capture_health_table();
    std::lock_guard<std::mutex> lk(t.mu);
    t.excluded.clear();
    for (const auto& game : custom_games)
        for (const auto& exe : game.executables)
            if (auto key = capture_excluded_key(exe); !key.empty()) t.excluded.insert(std::move(key));
    if (on_now && !was_on) {
        t.rows.clear();
        if (auto path = capture_health_path()) {
            // A file that cannot be read or parsed leaves the table empty, and counting starts
            // afresh.
            if (auto text = read_small_file(*path, kCaptureFileMax); text.ok()) t.rows = read_capture_health(*text);
        }
    }
    // Runs after the load, so rows of games that have since become custom games are dropped as
    // well.
    std::erase_if(t.rows, [&](const auto& row) { return t.excluded.count(row.first) > 0; });
    if (!on_now) {
        t.session.reset();
        t.rows.clear();
        // Done on each call with off, even if recording was already off, so a file left from an
        // earlier run goes too.
        if (auto path = capture_health_path()) (void)::unlink(path->c_str());
    }
}

std::optional<std::filesystem::path> capture_health_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "capture-health.json";
}

void capture_health_save() {
    auto path = capture_health_path();
    if (!path) return;
    (void)write_file_atomic(*path, capture_health_text(capture_health_table().rows));
}

std::string capture_health_text(const std::map<std::string, CaptureHealthRow>& rows) {
    json::OrderedJson j = json::OrderedJson::object();
    for (const auto& [key, r] : rows) {
        json::OrderedJson row = json::OrderedJson::object();
        row["name"] = r.name;
        row["sessions"] = r.sessions;
        row["seconds"] = r.seconds;
        row["stalls"] = r.stalls;
        row["black"] = r.black;
        row["frozen"] = r.frozen;
        row["errors"] = r.errors;
        j[key] = std::move(row);
    }
    return json::dump(j);
}

std::map<std::string, CaptureHealthRow> read_capture_health(std::string_view text) {
    auto rows = json::from_text<std::map<std::string, CaptureHealthRow>>(text, &read_capture_rows);
    // One bad row discards them all; there is no partial result.
    if (!rows.ok()) return {};
    return std::move(rows).value();
}

void capture_health_thread(const platform::Clock& clock, const std::function<bool()>& go_on) {
    // The first report waits a full period after the start.
    auto deadline = clock.now() + kCaptureTickEvery;
    while (go_on()) {
        clock.sleep_for(kCaptureTickEvery);
        const auto now = clock.now();
        // The tick comes before the report, so the running game's seconds are credited by then.
        // The report below does not depend on the capture switch.
        if (capture_health_on()) capture_health_tick(now, true);
        // health_report_cycle returns the wait until the next report. The deadline is only looked
        // at after a sleep, so a wait of 400 s ends at the second wake, about 600 s on.
        if (now >= deadline) deadline = clock.now() + health_report_cycle();
    }
}

void start_capture_health_thread() {
    auto t = spawn_named_thread("vantle-capture-health", [] {
        // The thread keeps this pointer for as long as it runs, since the loop holds only a
        // reference. A clock installed later does not reach it.
        std::shared_ptr<const platform::Clock> clock;
        {
            std::lock_guard<std::mutex> lk(g_capture_clock_mu);
            clock = g_capture_clock;
        }
        if (!clock) clock = platform::current_platform()->clock;
        capture_health_thread(*clock, [] { return true; });
    });
    if (!t.ok()) {
        write_stderr_line("[vantle/capture-health] could not start: " + t.error());
        return;
    }
    // The loop has no end, so nothing could ever join the thread.
    t->detach();
}

}  // namespace vantle
