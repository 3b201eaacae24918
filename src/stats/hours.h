// Play hours: the seconds a detected game was in front and recorded, added up per
// stats day and per game in `hours.json`, and the report of the per-day totals to the
// web service when the user shows them on the profile.
//
// The play clock is fed by the capture supervisor (one tick per pass of its loop, at
// least every 2 s while it runs) through the hook the daemon installs.
//
// Threads: ticks on the supervisor's thread, `sync_hours` on a command worker,
// `get_hours` on the main thread, all at once. Two locks: the tracker lock (the play
// clock in memory) and the hours lock (every read-change-write of the file); the
// tracker lock is always taken first, neither is held across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle::stats {

// ---- The stats day ----------------------------------------------------------------

// The calendar date ("%Y-%m-%d") of a moment's local date and time of day minus four
// hours: a stats day starts at 04:00 local time, also on a day whose clocks change.
std::string stats_day_at(std::chrono::system_clock::time_point t);
// The stats day now (the daemon's wall clock).
std::string stats_day();
// Days since 1970-01-01 of a "%Y-%m-%d" text; none when the text is not such a date.
std::optional<std::int64_t> day_number(std::string_view day);
// The date `days` days after (negative: before) a "%Y-%m-%d" text; none when the
// text is not such a date.
std::optional<std::string> day_shift(std::string_view day, int days);
// The "%Y-%m-%d" text of a day number.
std::string day_text(std::int64_t day);

// ---- The file ---------------------------------------------------------------------

struct HoursFile {
    std::map<std::string, std::uint64_t> days;   // stats day -> seconds
    std::map<std::string, std::uint64_t> games;  // game name -> seconds, all time
    std::map<std::string, std::uint64_t> sent;   // stats day -> the seconds last reported
    bool site_public = false;
};

// Compact JSON: `days`, `games`, `sent`, `site_public` in that order.
std::string hours_encode(const HoursFile& file);
// Missing fields read as empty; anything else that is not as written fails.
std::optional<HoursFile> hours_decode(std::string_view text);

// `<configuration folder>/hours.json`; none without a configuration folder.
std::optional<std::filesystem::path> hours_path();
// Never fails: a missing file is a new one; a file that does not read is kept aside
// (`hours.broken-<stamp>.json`) so the next credit cannot wipe the history for good.
HoursFile hours_load();
// Through a unique temporary file and a rename; failures are ignored (the old file
// stays), as the next credit tries again.
void hours_save(const HoursFile& file);

// ---- The play clock ---------------------------------------------------------------

// One tick: `game` is the display name of the game in front while it is recorded, or
// none. Time between two ticks counts when they are at most 5 s apart; gathered time is
// credited to the file every 60 s, when the game changes and on ticks without a game.
void hours_tick(const std::optional<std::string>& game, platform::Clock::MonoTime now);
// Credits what the clock gathered (whole seconds) before the file is read.
void hours_flush();

// ---- The commands -----------------------------------------------------------------

struct GameSeconds {
    std::string name;
    std::uint64_t seconds = 0;
};
struct HoursSummary {
    std::uint64_t total_seconds = 0;
    std::uint64_t week_seconds = 0;
    std::uint64_t today_seconds = 0;
    std::vector<GameSeconds> top_games;  // at most 5, most played first
};
// The summary of a file as seen on the stats day `today`.
HoursSummary hours_summarise(const HoursFile& file, const std::string& today);
// `get_hours`: flushes the clock, then summarises the file.
HoursSummary hours_summary();
json::Json hours_summary_json(const HoursSummary& summary);

// `sync_hours`: reports the days whose totals changed since the last report (at most
// 400, oldest first) or withdraws them; {"sent": true/false}.
Result<json::Json> hours_task(const StateHandle& state, web::AuthShared& auth, EventSink& events);

namespace hours_testing {
// Forgets the play clock (a new process).
void reset_tracker();
}  // namespace hours_testing

}  // namespace vantle::stats
