/*
 * Undoes a wrapper install by following the sidecar in the game folder: it removes each listed
 * file, renames its backup into place, clears what the wrapper wrote, forgets the folder in the
 * settings and emits an event. The sidecar is deleted after the listed files, so an uninstall that
 * stopped on a file error can be run again. The handlers that change the settings lists do so
 * under the state lock, copy the settings there and save the copy once the lock is released.
 */
#include "games/wrapper_uninstall.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "games/wrapper_files.h"
#include "games/wrapper_install.h"
#include "settings/record.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// Sidecar names are joined to the game folder before files are removed, so a name holding either
// kind of slash, or exactly "..", is refused. "a..b.dll" passes, because the dots are only special
// as the whole name.
bool suspicious_name(std::string_view name) {
    return name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos || name == "..";
}

// What each wrapper leaves behind when the game runs with it. cnc-ddraw's `Shaders`
// folder stays: the install never placed it, and it may be the game's own.
void clean_up_after(const fs::path& game_dir, std::string_view wrapper) {
    std::vector<std::string_view> logs;
    bool dxvk = wrapper == "dxvk";
    if (dxvk) {
        std::error_code ec;
        fs::remove_all(game_dir / "dxvk-cache", ec);
        logs = {"d3d9.log", "d3d8.log", "dxgi.log", "d3d11.log"};
    } else if (wrapper == "cnc-ddraw") {
        logs = {"ddraw.log"};
    } else {
        // Other wrapper kinds leave nothing to clear, so the folder is not even listed.
        return;
    }
    std::error_code ec;
    fs::directory_iterator it(game_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        // The listed names are lower case, so the file's name is lowered first: "D3D9.log" matches
        // "d3d9.log", and "Game.DXVK-Cache" matches the suffix.
        const std::string name = text::ascii_lower(it->path().filename().string());
        bool match = dxvk && name.ends_with(".dxvk-cache");
        for (auto l : logs) match = match || name == l;
        if (match) {
            // Removal has its own error code, so a file that cannot be deleted does not end the
            // walk through the folder.
            std::error_code rm;
            fs::remove(it->path(), rm);
        }
    }
}

// The wrapper's name for the log line.
std::string_view wrapper_log_name(const std::optional<Sidecar>& sidecar) {
    if (!sidecar) return "the compatibility wrapper";
    if (sidecar->wrapper == "dxvk") return "DXVK";
    if (sidecar->wrapper == "cnc-ddraw") return "cnc-ddraw";
    if (sidecar->wrapper == "godot-override-cfg") return "the Godot override";
    return "the compatibility wrapper";
}

}  // namespace

Status wrapper_uninstall_dir(SharedState& state, EventSink& sink, std::string_view executable,
                             const std::string& game_dir) {
    const fs::path dir(game_dir);
    const auto sidecar = read_wrapper_sidecar(dir);
    if (sidecar) {
        for (const auto& f : sidecar_installed_files(*sidecar)) {
            if (suspicious_name(f.filename)) {
                write_stderr_line("[vantle/wrapper] refusing to operate on suspicious sidecar filename: " + f.filename);
                // A refused entry is skipped without failing the uninstall; the remaining files
                // are still restored.
                continue;
            }
            const fs::path target = dir / f.filename;
            const fs::path backup = dir / (f.filename + std::string(kBackupSuffix));
            // A target that is already gone is no error. If a first run unlinked "ddraw.dll" and
            // then failed to rename its backup, the sidecar is still there, and the next run skips
            // the unlink and goes straight to the rename.
            if (wrapper_path_exists(target) && ::unlink(target.c_str()) != 0)
                return Err(wrapper_io_error_message("remove " + f.filename, errno));
            if (f.backed_up && wrapper_path_exists(backup) && ::rename(backup.c_str(), target.c_str()) != 0)
                return Err(wrapper_io_error_message("restore backup of " + f.filename, errno));
        }
        ::unlink((dir / kSidecarName).c_str());
        clean_up_after(dir, sidecar->wrapper);
    }
    // The remembered install is dropped even when the folder has no sidecar, which clears entries
    // left behind by a wrapper removed by hand. Without a matching entry to_save stays empty and
    // nothing is written.
    std::optional<Settings> to_save;
    {
        auto st = lock_or_recover(state);
        if (std::erase_if(st->settings.installed_wrappers,
                          [&](const InstalledWrapper& w) { return text::iequals_ascii(w.game_dir, game_dir); }) > 0)
            to_save = clone_settings(st->settings);
    }
    // A failed save ends the call here, with the files already restored and no event sent.
    if (to_save) VANTLE_TRY(settings_save(*to_save));
    write_log_line(
        fmt::format("wrapper: uninstalled {} for {} at {}", wrapper_log_name(sidecar), executable, game_dir));
    const std::string exe = text::ascii_lower(executable);
    (void)emit_json_value(sink, "wrapper-uninstalled",
                          [&] { return json::Json{{"executable", exe}, {"game_dir", game_dir}}; });
    return Ok();
}

Status handle_wrapper_uninstall_for_active_game(SharedState& state, EventSink& sink) {
    // Without a usable active game the error is returned before any file is touched.
    VANTLE_ASSIGN_OR_RETURN(ActiveGameFolder game, active_game_folder(state));
    return wrapper_uninstall_dir(state, sink, game.executable, game.game_dir);
}

std::vector<InstalledWrapper> handle_wrapper_list_installed(SharedState& state) {
    std::optional<Settings> to_save;
    std::vector<InstalledWrapper> kept;
    {
        auto st = lock_or_recover(state);
        auto& list = st->settings.installed_wrappers;
        const auto removed = std::erase_if(
            list, [](const InstalledWrapper& w) { return !wrapper_path_exists(fs::path(w.game_dir) / kSidecarName); });
        // The settings are copied only when an entry was dropped, so listing normally writes
        // nothing.
        if (removed > 0) to_save = clone_settings(st->settings);
        kept = clone_installed_wrappers(list);
    }
    // A failed save is ignored: the caller still gets the pruned list.
    if (to_save) (void)settings_save(*to_save);
    return kept;
}

json::Json installed_wrappers_json(const std::vector<InstalledWrapper>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    json::Json out = json::Json::array();
    for (const auto& w : list)
        out.push_back(json::Json{{"executable", w.executable},
                                 {"game_dir", w.game_dir},
                                 {"display_name", w.display_name},
                                 {"installed_at", w.installed_at}});
    return out;
}

Status handle_wrapper_dismiss_for_active_game(SharedState& state) {
    Settings to_save;
    {
        auto st = lock_or_recover(state);
        if (!st->game) return Err("no game currently detected");
        auto& list = st->settings.wrapper_dismissed_games;
        // A game already on the list counts as success, without a second entry or a save.
        if (std::find(list.begin(), list.end(), st->game->executable) != list.end()) return Ok();
        list.push_back(st->game->executable);
        to_save = clone_settings(st->settings);
    }
    return settings_save(to_save);
}

Status handle_wrapper_undismiss(SharedState& state, std::string_view executable) {
    const std::string exe = text::ascii_lower(executable);
    Settings to_save;
    {
        auto st = lock_or_recover(state);
        // Erasing a name that is not listed is no error; the settings are saved either way.
        std::erase(st->settings.wrapper_dismissed_games, exe);
        to_save = clone_settings(st->settings);
    }
    return settings_save(to_save);
}

}  // namespace vantle::games
