/*
 * Recognises which title a detected game is, and keeps one process-wide entry per title recording
 * where its file was installed. integration_setup records folders in that entry while a title is
 * on and later uses them to know where to uninstall. The status, folder and restart functions work
 * on the same entry under the same mutex, which setup holds through its file work, so they wait
 * until a running setup has finished.
 */
#include "autoclip/integrations.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "core/log.h"
#include "detection/steam_libraries.h"
#include "util/text.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;

namespace {

struct IntegrationMap {
    std::mutex mu;
    std::map<std::uint8_t, IntegrationStatus> entries;
};

IntegrationMap& integration_map() {
    static IntegrationMap m;
    return m;
}

bool folder_listed(const std::vector<fs::path>& list, const fs::path& dir) {
    const std::string key = path_match_key(dir);
    for (const auto& p : list)
        if (path_match_key(p) == key) return true;
    return false;
}

}  // namespace

// The executable is reduced to a bare lower-case name first: "C:\Games\CS2.exe" becomes "cs2.exe",
// then loses its last four characters and matches "cs2".
std::optional<std::uint8_t> running_title(const DetectedGame& game) {
    std::string_view exe = game.executable;
    if (auto cut = exe.find_last_of("/\\"); cut != std::string_view::npos) exe.remove_prefix(cut + 1);
    std::string name = text::ascii_lower(exe);
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
    if (name == "cs2") return Cs2;
    if (name == "aces") return Wt;
    if (name == "dota2") return Dota2;
    if (name == "rocketleague") return Rl;
    if (name == "leagueoflegends" || name == "league of legends") return Lol;
    if (text::iequals_ascii(game.name, "minecraft") &&
        !text::ascii_lower(game.executable).starts_with("minecraft.windows"))
        return Mc;
    // Tried last, so a game with a title of its own keeps it even when it sits in a Steam library.
    // Slashes are unified first so that one pattern fits both path styles.
    if (game.path) {
        std::string p = text::ascii_lower(*game.path);
        for (char& c : p)
            if (c == '/') c = '\\';
        if (p.find("\\steamapps\\common\\") != std::string::npos) return Steam;
    }
    return std::nullopt;
}

void integration_setup(const TitleIntegration& integration, bool enabled, const InstallContext& ctx,
                       const std::optional<fs::path>& extra_folder, bool game_running) {
    auto& m = integration_map();
    std::lock_guard<std::mutex> lk(m.mu);
    IntegrationStatus& e = m.entries[integration.title()];
    const bool was_enabled = e.enabled.value_or(false);
    e.enabled = enabled;
    const std::string_view key = title_key(integration.title());

    if (!enabled) {
        e.setup = "off";
        e.message.reset();
        e.needs_restart = false;
        // Without an earlier enabled call on this entry nothing is uninstalled, so files already
        // on disk are left alone.
        if (!was_enabled) return;
        // The recorded folders cover an extra folder that came from a running game; the default
        // ones are added in case an install there was not recorded.
        std::vector<fs::path> folders = std::move(e.folders);
        e.folders.clear();
        for (auto& d : integration.default_dirs())
            if (!folder_listed(folders, d)) folders.push_back(d);
        for (const auto& dir : folders) {
            auto r = integration.uninstall(dir);
            if (!r.ok())
                write_log_line(fmt::format("autoclip: could not undo {}'s setup in {}: {}", key, dir.string(), r.error()));
            else if (*r)
                write_log_line(fmt::format("autoclip: took {}'s setup back out of {}", key, dir.string()));
        }
        return;
    }

    std::vector<fs::path> folders = integration.default_dirs();
    if (extra_folder && !folder_listed(folders, *extra_folder)) folders.push_back(*extra_folder);
    // Folders recorded by an earlier call keep their state and message; "not_found" is reported
    // only when none are known either.
    if (folders.empty()) {
        if (e.folders.empty()) {
            e.setup = "not_found";
            e.message = integration.not_found_message();
        }
        return;
    }
    bool wrote = false;
    std::optional<std::string> last_error;
    for (const auto& dir : folders) {
        auto r = integration.install(dir, ctx);
        if (!r.ok()) {
            // One failing folder does not stop the others; the last error is the one kept.
            last_error = r.error();
            continue;
        }
        if (*r) {
            write_log_line(fmt::format("autoclip: set {} up in {}", key, dir.string()));
            wrote = true;
        }
        // Recorded even when the file was already in place, so that switching off removes it there
        // too.
        if (!folder_listed(e.folders, dir)) e.folders.push_back(dir);
    }
    // Only ever raised here: a later call that writes nothing must not hide a restart that is
    // still due.
    if (game_running && wrote) e.needs_restart = true;
    // "failed" needs an error and no recorded folder at all. With two folders of which one fails,
    // the result is "installed" with the error as its message.
    e.setup = !last_error || !e.folders.empty() ? "installed" : "failed";
    e.message = last_error;
}

IntegrationStatus integration_status_of(std::uint8_t title) {
    auto& m = integration_map();
    std::lock_guard<std::mutex> lk(m.mu);
    auto it = m.entries.find(title);
    return it != m.entries.end() ? it->second : IntegrationStatus{};
}

bool integration_has_folder(std::uint8_t title, const fs::path& dir) {
    auto& m = integration_map();
    std::lock_guard<std::mutex> lk(m.mu);
    auto it = m.entries.find(title);
    return it != m.entries.end() && folder_listed(it->second.folders, dir);
}

void integration_clear_restart(std::uint8_t title) {
    auto& m = integration_map();
    std::lock_guard<std::mutex> lk(m.mu);
    if (auto it = m.entries.find(title); it != m.entries.end()) it->second.needs_restart = false;
}

void integration_reset_for_tests() {
    auto& m = integration_map();
    std::lock_guard<std::mutex> lk(m.mu);
    m.entries.clear();
}

}  // namespace vantle::autoclip
