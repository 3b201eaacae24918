// Reports of the user's corrections to the web service, which improves the catalog
// with them: a clip's game changed by hand ("rename"), a program added to a custom game
// ("game"), a program added to the excluded processes ("not_game").
//
// Each run blocks its caller's thread (game detection runs it on a `vantle-game-report`
// thread of its own, and only while `share_game_fixes` is on and outside test-recorder
// mode). A report is marked sent only once the service accepted the request carrying
// it; every failure is silent and nothing is retried.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "settings/record.h"

namespace vantle::game_fixes {

struct GameFixReport {
    std::string kind;     // "rename", "game" or "not_game"
    std::string subject;  // the stored game name, or the lower-case executable
    std::string value;    // the new name, the custom game's name, or empty
    bool operator==(const GameFixReport&) const = default;
    auto operator<=>(const GameFixReport&) const = default;
};

inline constexpr std::size_t kRenameClipsLooked = 300;
inline constexpr std::size_t kReportsPerRequest = 20;
inline constexpr std::size_t kSentSetMax = 4096;

// "rename" reports for the clips' stored game names (the first 300 clips), sent.
void report_clip_renames(const Settings& settings, const std::vector<std::string>& clip_paths,
                         const std::string& new_name);
// Sends what was not sent before in this run, 20 to a request; a failed request drops
// the rest.
void send_game_fix_reports(const std::vector<GameFixReport>& reports);
// One POST of `/api/game-fixes`; true for a 2xx reply.
bool post_game_fixes(std::span<const GameFixReport> reports);

namespace reports_testing {
std::size_t sent_count();
void clear_sent();
void mark_sent(const std::vector<GameFixReport>& reports);
}  // namespace reports_testing

}  // namespace vantle::game_fixes
