/*
 * Turns a request to wrap a game into files on disk, a settings entry and an event. The handlers
 * differ in how they find the folder and the wrapper kind: the catalog picks the kind by
 * executable name, or the Godot route checks the files itself. Both routes end in
 * `install_wrapper_kind`, which has `install_wrapper_files` do the disk work and only then touches
 * the shared state. While files are being placed, a growing undo list mirrors each change, so that
 * a failing step can hand it to `rollback_wrapper_install`. The sidecar is written after the last
 * file, so it describes a finished set.
 */
#include "games/wrapper_install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <variant>

#include "core/clock.h"
#include "core/log.h"
#include "games/wrapper_status.h"
#include "settings/record.h"
#include "util/fd_io.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/time_text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// One file to place, with its payload already located, so that the copy loop no longer has to
// search for anything.
struct PlannedFile {
    std::string filename;
    std::optional<fs::path> source;  // none: the Godot override text
};

// Copies the payload file over `target` (created or truncated); 0 or the errno.
int copy_payload(const fs::path& source, const fs::path& target) {
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    // Truncating matters on a reinstall: a shorter new file would otherwise keep the tail of the
    // longer old one and get a wrong hash.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return err;
    }
    int err = copy_fd_all(in, out);
    ::close(in);
    // Closing can be where a delayed write error first shows, so its result counts too, but an
    // earlier copy error is kept as the real cause.
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

// Writes the text over `target`, created or truncated, and returns 0 or an errno value like
// `copy_payload`, so that the caller handles both alike.
int write_text(const fs::path& target, std::string_view text) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int err = 0;
    // A failed write that carries no error number becomes EIO, because 0 would read as success.
    if (auto w = write_all(fd, text); !w.ok()) err = w.error ? w.error : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
}

// `version.txt` of the payload, trimmed; none when missing, unreadable or blank.
std::optional<std::string> read_version(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 65536) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // `n` is negative only after a read error; at the end of the file it is 0, and at the size cap
    // it is still positive. The cap is tested after each read, so once 65536 bytes are held the
    // next chunk is dropped and the text so far is used.
    if (n < 0 || !text::is_valid_utf8(out)) return std::nullopt;
    const std::string trimmed(text::trim(out));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// The version text for the sidecar: empty for a kind without a version folder, "unknown" when
// neither the bundle nor the development payload gives a readable one. A missing version therefore
// never stops an install.
std::string payload_version(const fs::path& bundle_dir, WrapperKind kind) {
    const auto folder = wrapper_version_folder(kind);
    if (!folder) return "";
    const std::string rel = fmt::format("{}/version.txt", *folder);
    if (auto v = read_version(bundle_dir / rel)) return *v;
    if (const auto dev = development_payload_path(rel))
        if (auto v = read_version(*dev)) return *v;
    return "unknown";
}

}  // namespace

// Uses the wall clock, not a monotonic one, since the text is stored and must still make sense
// after a restart.
std::string wrapper_time_text() {
    const timespec now = now_wall_timespec();
    return rfc3339_utc(now.tv_sec, static_cast<std::uint32_t>(now.tv_nsec));
}

void rollback_wrapper_install(const fs::path& game_dir, const std::vector<RollbackStep>& steps) {
    // The reverse order is essential. For a replaced `d3d9.dll` the list holds RestoreBackup, then
    // DeleteDropped; undoing from the end deletes the new copy first and then renames the backup
    // into place. Run forwards, the delete would remove the original just restored.
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        const fs::path target = game_dir / it->filename;
        if (it->kind == RollbackStep::Kind::DeleteDropped) {
            // The step is listed before the file is written, so the file may not exist yet; that
            // is no failure and is passed over in silence.
            if (wrapper_path_exists(target) && ::unlink(target.c_str()) != 0)
                write_stderr_line(fmt::format("[vantle/wrapper] rollback: couldn't delete dropped {}: {}",
                                              it->filename, errno_text(errno)));
            continue;
        }
        const fs::path backup = game_dir / (it->filename + std::string(kBackupSuffix));
        if (wrapper_path_exists(backup) && ::rename(backup.c_str(), target.c_str()) != 0)
            write_stderr_line(fmt::format("[vantle/wrapper] rollback: couldn't restore backup of {}: {}", it->filename,
                                          errno_text(errno)));
    }
}

Status install_wrapper_files(const fs::path& game_dir, const fs::path& bundle_dir, WrapperKind kind) {
    std::error_code ec;
    if (!fs::is_directory(game_dir, ec)) return Err(fmt::format("game folder doesn't exist: {}", game_dir.string()));

    // The whole plan is resolved before the game folder is changed. If one payload file is
    // missing, the function returns here with nothing to undo.
    std::vector<PlannedFile> plan;
    for (const auto& spec : wrapper_kind_files(kind)) {
        PlannedFile f{std::string(spec.filename), std::nullopt};
        if (spec.payload) {
            VANTLE_ASSIGN_OR_RETURN(f.source, resolve_wrapper_payload(bundle_dir, *spec.payload));
        }
        plan.push_back(std::move(f));
    }

    // A sidecar that cannot be read counts as none: the files in place are then backed
    // up like the game's own, so nothing of the game's is ever lost.
    const auto previous_sidecar = read_wrapper_sidecar(game_dir);
    const std::optional<std::vector<InstalledFile>> previous =
        previous_sidecar ? std::optional(sidecar_installed_files(*previous_sidecar)) : std::nullopt;
    // With a readable sidecar the files in place are taken for an earlier install's and are
    // overwritten without a backup; backing them up would make a wrapper file pass for the game's
    // original.
    const bool fresh = !previous;

    std::vector<RollbackStep> undo;
    std::vector<InstalledFile> placed;
    // Captures `undo` by reference, so each call rolls back the steps recorded up to that moment.
    auto fail = [&](const std::string& context, int err) -> Status {
        const std::string message = wrapper_io_error_message(context, err);
        rollback_wrapper_install(game_dir, undo);
        return Err(message);
    };
    for (const auto& f : plan) {
        const fs::path target = game_dir / f.filename;
        const fs::path backup = game_dir / (f.filename + std::string(kBackupSuffix));
        bool backed_up = false;
        if (fresh) {
            struct stat st{};
            if (::stat(target.c_str(), &st) == 0) {
                if (wrapper_path_exists(backup)) {
                    // An earlier backup is the game's original; the file now in place is not.
                    if (::unlink(target.c_str()) != 0)
                        return fail(fmt::format("remove stale {} before install", f.filename), errno);
                } else {
                    // A rename inside the same folder moves the original without copying its
                    // contents, and leaves the name free for the wrapper's file.
                    if (::rename(target.c_str(), backup.c_str()) != 0)
                        return fail(fmt::format("back up existing {}", f.filename), errno);
                    undo.push_back({RollbackStep::Kind::RestoreBackup, f.filename});
                }
                // True on both paths above: whether the backup was made just now or was already
                // there, a backup of this file exists.
                backed_up = true;
            }
        } else {
            for (const auto& p : *previous)
                if (p.filename == f.filename) {
                    // Carries the flag over from the earlier install. Otherwise a reinstall would
                    // record that no original was kept, although its backup still lies in the
                    // folder.
                    backed_up = p.backed_up;
                    break;
                }
        }
        std::string hash;
        // Undone before it is tried: a copy that fails halfway leaves no partial file.
        undo.push_back({RollbackStep::Kind::DeleteDropped, f.filename});
        if (f.source) {
            if (int err = copy_payload(*f.source, target))
                return fail(fmt::format("copy compatibility file {}", f.filename), err);
            // Hashes the copy in the game folder, not the source, so the record matches what was
            // really written there.
            auto h = sha256_file_hex(target);
            if (!h.ok()) {
                rollback_wrapper_install(game_dir, undo);
                return Err(h.error());
            }
            hash = *h;
        } else {
            if (int err = write_text(target, kGodotOverrideCfg))
                return fail(fmt::format("write compatibility file {}", f.filename), err);
            hash = sha256_hex(kGodotOverrideCfg);
        }
        placed.push_back(InstalledFile{f.filename, backed_up, hash});
    }

    Sidecar sidecar;
    sidecar.version = 2;
    sidecar.wrapper = std::string(wrapper_kind_name(kind));
    // These calls only read the payload's version and the clock; the last step that can still fail
    // and roll back is the sidecar write below.
    sidecar.dxvk_version = payload_version(bundle_dir, kind);
    sidecar.vantle_version = PROGRAM_VERSION;
    sidecar.installed_at = wrapper_time_text();
    sidecar.backed_up_original = false;
    sidecar.installed_files = std::move(placed);
    if (int err = write_wrapper_sidecar(game_dir, sidecar)) return fail("write sidecar", err);
    return Ok();
}

Status install_wrapper_kind(const fs::path& bundle_dir, SharedState& state, EventSink& sink,
                            std::string_view executable, const std::string& game_dir, const std::string& display_name,
                            WrapperKind kind) {
    // The lower-case name is for the records, the log and the event. The file test below uses the
    // name as given, since file names can be case-sensitive.
    const std::string exe = text::ascii_lower(executable);
    {
        struct stat st{};
        const fs::path exe_file = fs::path(game_dir) / executable;
        if (::stat(exe_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return Err(fmt::format("{} is not in {}, so there is nothing there to wrap.", executable, game_dir));
    }
    VANTLE_TRY(install_wrapper_files(game_dir, bundle_dir, kind));
    // The settings are copied under the lock and saved after it is released, so other users of the
    // state do not wait for the disk.
    Settings to_save;
    {
        auto st = lock_or_recover(state);
        auto& list = st->settings.installed_wrappers;
        // Keeps one entry per folder, ignoring ASCII case: a second install into the same folder
        // replaces the old entry with a new time instead of adding a duplicate.
        std::erase_if(list, [&](const InstalledWrapper& w) { return text::iequals_ascii(w.game_dir, game_dir); });
        list.push_back(InstalledWrapper{exe, game_dir, display_name, wrapper_time_text()});
        to_save = clone_settings(st->settings);
    }
    VANTLE_TRY(settings_save(to_save));
    write_log_line(fmt::format("wrapper: installed {} for {} at {}", wrapper_kind_name(kind), exe, game_dir));
    (void)emit_json_value(sink, "wrapper-installed",
                          [&] { return json::Json{{"executable", exe}, {"game_dir", game_dir}}; });
    return Ok();
}

Status install_catalogued_wrapper(const fs::path& bundle_dir, SharedState& state, EventSink& sink,
                                  std::string_view executable, const std::string& game_dir,
                                  const std::string& display_name) {
    const std::string exe = text::ascii_lower(executable);
    const auto entry = catalog_lookup(exe);
    if (!entry) return Err(fmt::format("No catalog entry for {}; can't pick a wrapper kind.", exe));
    // Eligibility is judged before the kind is looked at, so a blocked or unsupported game gets
    // its own refusal text instead of the one about a missing kind.
    switch (entry->eligibility) {
        case Eligibility::AntiCheatBlocked:
            return Err(
                "Refusing to install: this game uses anti-cheat that scans game-folder files. Use the game's built-in "
                "windowed mode instead.");
        case Eligibility::Unsupported:
            return Err(
                "Refusing to install: this game is catalogued as incompatible with our compatibility wrappers. "
                "Follow the prompt's guidance instead.");
        case Eligibility::Safe: break;
    }
    if (!entry->kind) return Err(fmt::format("Catalog entry for {} is Safe but carries no wrapper kind.", exe));
    return install_wrapper_kind(bundle_dir, state, sink, executable, game_dir, display_name, *entry->kind);
}

Status handle_wrapper_install_at_path(const fs::path& bundle_dir, SharedState& state, EventSink& sink,
                                      std::string_view executable, const std::string& game_dir,
                                      const std::string& display_name) {
    return install_catalogued_wrapper(bundle_dir, state, sink, executable, game_dir, display_name);
}

// Copies the strings out under the lock, so the result stays valid if the active game changes
// afterwards. A path such as "game.exe" has no folder part and gives the last error.
Result<ActiveGameFolder> active_game_folder(SharedState& state) {
    auto st = lock_or_recover(state);
    if (!st->game) return Err("no game currently detected");
    if (!st->game->path) return Err("can't resolve game's install folder");
    const fs::path parent = fs::path(*st->game->path).parent_path();
    if (parent.empty()) return Err("game executable has no parent directory");
    return ActiveGameFolder{st->game->executable, st->game->name, text::lossy_utf8(parent.string())};
}

// The folder comes from the detected game's path, not from the caller; from there on the catalog
// rules apply as for a given path.
Status handle_wrapper_install_for_active_game(const fs::path& bundle_dir, SharedState& state, EventSink& sink) {
    VANTLE_ASSIGN_OR_RETURN(ActiveGameFolder game, active_game_folder(state));
    return install_catalogued_wrapper(bundle_dir, state, sink, game.executable, game.game_dir, game.name);
}

// Does not consult the catalog. Its own three checks take that place, and they run before the
// folder is changed.
Status handle_wrapper_install_heuristic_at_path(const fs::path& bundle_dir, SharedState& state, EventSink& sink,
                                                std::string_view executable, const std::string& game_dir,
                                                const std::string& display_name, std::string_view kind) {
    if (kind != "godot-override-cfg")
        return Err(fmt::format(
            "Unknown heuristic wrapper kind: {}. The only currently supported heuristic kind is 'godot-override-cfg'.",
            kind));
    // Lower-cased first because the editor test compares against lower-case names.
    if (is_godot_editor_exe(text::ascii_lower(executable)))
        return Err(
            "Refusing to install: that looks like the Godot editor, not an exported game. The compatibility config "
            "would override the editor's own window settings.");
    // Looks at the files again at install time, since the game may have changed since its status
    // was computed.
    if (!looks_like_godot_game(fs::path(game_dir) / executable))
        return Err(
            "This game no longer looks like a Godot game \u2014 refusing to install the Godot compatibility config. "
            "If you've recently updated the game, try the launch-flag fallback instead.");
    return install_wrapper_kind(bundle_dir, state, sink, executable, game_dir, display_name,
                                WrapperKind::GodotOverrideCfg);
}

}  // namespace vantle::games
