/*
 * Compares the old and new correction lists of a settings save, and sends what is new from
 * detached background threads. classification_changes only builds the list and starts nothing. The
 * two starters pass the same gate, reporting_allowed, and then hand spawn_report_thread a body
 * that owns all its data, since no caller waits for it. install_clip_game_hooks plugs the clip
 * starter and two name lookups into code that calls them later.
 */
#include "detection/fix_reports.h"

#include <atomic>
#include <unordered_set>

#include "core/folders.h"
#include "detection/steam_db.h"
#include "detection/suggestions.h"
#include "game_fixes/names.h"
#include "library/game_names.h"
#include "library/screenshots.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::detection {

namespace {

// Counts successful starts and does not fall when a thread ends.
std::atomic<std::size_t> g_report_threads{0};

std::string trimmed_lower(std::string_view s) { return text::ascii_lower(text::trim(s)); }

bool reporting_allowed(const Settings& settings) { return !test_recorder_root() && settings.share_game_fixes; }

// A thread that cannot start costs the user only a line on stderr: the body is dropped and not
// tried again. After the detach nobody joins the thread, so the body must not refer to the
// caller's locals.
void spawn_report_thread(std::function<void()> body) {
    auto t = spawn_named_thread("vantle-game-report", std::move(body), DEFAULT_THREAD_STACK_BYTES);
    if (!t.ok()) {
        write_stderr_line("[vantle/game-fixes] could not report: " + t.error());
        return;
    }
    g_report_threads.fetch_add(1);
    t->detach();
}

}  // namespace

std::vector<game_fixes::GameFixReport> classification_changes(const CustomGameList& old_custom_games,
                                                              const CustomGameList& new_custom_games,
                                                              const StringList& old_excluded,
                                                              const StringList& new_excluded) {
    // These sets are looked up with the cleaned new name, so an old entry counts as known only
    // when its trimmed, lower-cased text equals that name exactly.
    std::unordered_set<std::string> old_games;
    for (const auto& game : old_custom_games)
        for (const auto& exe : game.executables) old_games.insert(trimmed_lower(exe));
    std::unordered_set<std::string> old_not_games;
    for (const auto& entry : old_excluded) old_not_games.insert(trimmed_lower(entry));

    std::vector<game_fixes::GameFixReport> out;
    for (const auto& game : new_custom_games) {
        for (const auto& entry : game.executables) {
            auto exe = game_fixes::clean_exe_name(entry);
            if (!exe) continue;
            auto name = game_fixes::clean_game_name(game.name);
            if (!name) continue;
            // Only the executable is compared, so renaming a custom game reports nothing. The set
            // is not extended here: an executable that two new games list gives two reports.
            if (old_games.contains(*exe)) continue;
            out.push_back({"game", std::move(*exe), std::move(*name)});
        }
    }
    for (const auto& entry : new_excluded) {
        auto exe = game_fixes::clean_exe_name(entry);
        if (!exe || old_not_games.contains(*exe)) continue;
        out.push_back({"not_game", std::move(*exe), ""});
    }
    return out;
}

void report_game_classification(const Settings& settings, std::vector<game_fixes::GameFixReport> reports) {
    if (!reporting_allowed(settings)) return;
    spawn_report_thread([reports = std::move(reports)] { game_fixes::send_game_fix_reports(reports); });
}

void start_game_report_thread(const Settings& settings, const std::vector<std::string>& paths,
                              const std::string& game) {
    if (!reporting_allowed(settings)) return;
    // Captured by value, because the references would dangle once the caller returns.
    spawn_report_thread([settings, paths, game] { game_fixes::report_clip_renames(settings, paths, game); });
}

void install_clip_game_hooks() {
    set_game_report_starter(&start_game_report_thread);
    // The snapshot is taken at each lookup, so a typed name is read against the site games of that
    // moment, not those at install time.
    set_site_game_lookup([](std::string_view typed) { return site_game_name_for(site_games_snapshot(), typed); });
    set_known_name_file_map(&known_name_file_map);
}

namespace fix_reports_testing {
std::size_t threads_started() { return g_report_threads.load(); }
}  // namespace fix_reports_testing

}  // namespace vantle::detection
