// The clip streak: the stats days on which a clip was saved, kept in `streak.json`
// (rebuilt from the clip files when the file is missing), the current and best streak
// with up to two banked free days, and the report of recent clip days to the service.
//
// Threads: `record_clip_day` on the clip-save worker, `get_streak` on the main thread,
// `sync_clip_days` on a command worker. The streak lock guards the file (and a rebuild);
// the sent-days lock the days reported in this run. They are never held together, nor
// across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "util/result.h"

namespace vantle::stats {

using ClipDays = std::set<std::string>;

inline constexpr std::size_t kStreakMaxDays = 7300;

// Compact JSON {"days":[…]}.
std::string streak_encode(const ClipDays& days);
// None when the text is not an object with a list of texts under `days`.
std::optional<ClipDays> streak_decode(std::string_view text);
// `<configuration folder>/streak.json`; none without a configuration folder.
std::optional<std::filesystem::path> streak_path();
// None when there is no readable record; a file that is there but does not read is
// kept aside (`streak.broken-<stamp>.json`) before a rebuild replaces it.
std::optional<ClipDays> streak_load();
void streak_save(const ClipDays& days);
// Keeps the 7300 newest days.
void streak_prune(ClipDays& days);

// One time stamp per clip found in the folder, its subfolders and theirs: `.mp4`
// files that are neither camera recordings nor trimmed copies, dot, dollar and
// "System Volume Information" folders left out, links never followed. The stamp is
// the earlier of birth and modification time.
void clip_days_scan(const std::filesystem::path& folder, int depth,
                    std::vector<std::chrono::system_clock::time_point>& out);

// After a successful save: adds today's stats day.
void record_clip_day(const std::filesystem::path& clip_folder);

struct StreakSummary {
    std::string day;
    std::uint32_t current = 0;
    std::uint32_t best = 0;
    bool today = false;
    std::uint32_t hours_left = 0;
    std::uint32_t free_days = 0;
    std::uint32_t free_used = 0;
    bool last_chance = false;
};
// The streak of a day set as seen at the moment `now` (local time).
StreakSummary streak_summarise(const ClipDays& days, std::chrono::system_clock::time_point now);
// Hours left until the stats day of `now` ends (the next 04:00); a started hour counts.
std::uint32_t streak_hours_left(std::chrono::system_clock::time_point now);
// `get_streak`.
StreakSummary streak_compute(const std::filesystem::path& clip_folder);
json::Json streak_summary_json(const StreakSummary& s);

// `sync_clip_days`: posts today's and the two stats days before it that have clips and
// were not delivered in this run, oldest first; {"counted": n, "sent": n}.
Result<json::Json> streak_task(const StateHandle& state, web::AuthShared& auth, EventSink& events);

namespace streak_testing {
void reset_sent_days();
}  // namespace streak_testing

}  // namespace vantle::stats
