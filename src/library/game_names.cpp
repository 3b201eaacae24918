/*
 * Cleans and resolves game names, and holds two replaceable hooks, one that looks up typed names
 * and one that reports them. The hooks sit in one shared object behind a reader-writer lock;
 * callers copy a hook under the lock and run it after release. Until a hook is installed,
 * resolving just trims the text and reporting does nothing.
 */
#include "library/game_names.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "game_fixes/lookups.h"
#include "util/text.h"

namespace vantle {

namespace {

struct Hooks {
    std::shared_mutex mu;
    SiteGameLookup site_lookup;
    GameReportStarter report_starter;
};

Hooks& hooks() {
    // Since it is never destroyed, threads still running during process exit can go on using the
    // lock and the hooks.
    static Hooks* h = new Hooks();  // lives until the process ends
    return *h;
}

}  // namespace

// The limit counts characters, not bytes, and applies before trimming: 5 leading spaces and 90
// letters are cut to 80 characters, then trimmed to 75 letters.
std::optional<std::string> sanitize_game_name(std::string_view input) {
    const std::string valid = text::is_valid_utf8(input) ? std::string(input) : text::lossy_utf8(input);
    std::string kept;
    std::size_t count = 0;
    for (char32_t c : text::to_u32(valid)) {
        if (text::is_control(c)) continue;
        if (count == 80) break;
        text::append_utf8(kept, c);
        ++count;
    }
    const std::string_view trimmed = text::trim(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string apply_game_rename(const std::string& name) {
    const auto renamed = game_fixes::game_fix_rename_for(name);
    return renamed ? std::string(*renamed) : name;
}

bool is_generic_folder_name(std::string_view name) {
    // Entries must be lower case, because the key is lowered before the comparison. The whole name
    // has to match: " Clips " is generic, "My Clips" is not.
    static constexpr std::array<std::string_view, 31> kGeneric = {
        "clips",     "clip",        "medal",     "medaltv",      "nvidia",
        "shadowplay", "captures",   "capture",   "overwolf",     "outplayed",
        "obs",       "replay",      "replays",   "recording",    "recordings",
        "videos",    "video",       "highlights", "desktop",     "vantle",
        "exported clips", "exported", "exports", "moments",      "steelseries",
        "steelseries moments", "recovered", "recovered files", "new folder", "auto-clips",
        "screen"};
    const std::string valid = text::is_valid_utf8(name) ? std::string(name) : text::lossy_utf8(name);
    const std::string key = text::ascii_lower(text::trim(valid));
    if (key.empty()) return true;
    for (auto g : kGeneric)
        if (g == key) return true;
    return false;
}

void set_site_game_lookup(SiteGameLookup lookup) {
    auto& h = hooks();
    std::unique_lock lk(h.mu);
    h.site_lookup = std::move(lookup);
}

std::string resolve_game_name_input(std::string_view typed) {
    SiteGameLookup lookup;
    {
        auto& h = hooks();
        std::shared_lock lk(h.mu);
        // Calling a copy outside the lock means a slow lookup does not hold up the setters, and a
        // hook that calls a setter does not deadlock.
        lookup = h.site_lookup;
    }
    if (lookup) {
        // The lookup receives the raw typed text, and its answer is returned untrimmed.
        if (auto site = lookup(typed)) return *site;
    }
    const std::string valid = text::is_valid_utf8(typed) ? std::string(typed) : text::lossy_utf8(typed);
    return std::string(text::trim(valid));
}

void set_game_report_starter(GameReportStarter starter) {
    auto& h = hooks();
    std::unique_lock lk(h.mu);
    h.report_starter = std::move(starter);
}

void start_game_report_thread(const Settings& settings, const std::vector<std::string>& paths,
                              const std::string& game) {
    GameReportStarter starter;
    {
        auto& h = hooks();
        std::shared_lock lk(h.mu);
        starter = h.report_starter;
    }
    if (starter) starter(settings, paths, game);
}

}  // namespace vantle
