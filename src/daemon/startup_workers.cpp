#include "daemon/startup_workers.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>

#include "account/profile.h"
#include "audio/chime.h"
#include "buffer/spill.h"
#include "capture/session_recording.h"
#include "core/folders.h"
#include "daemon/recorder_start.h"
#include "library/recycle.h"
#include "library/retention.h"
#include "library/trash.h"
#include "platform/platform.h"
#include "pipeline/passing_files.h"
#include "game_fixes/fetch.h"
#include "health/capture_health.h"
#include "integrations/discord/presence.h"
#include "updates/housekeeping.h"
#include "updates/staging.h"
#include "core/log.h"
#include "core/perf.h"
#include "util/fd_io.h"
#include "util/threads.h"
#include "web/auth_state.h"
#include "web/session_restore.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpawnFailed = "failed to spawn thread";

std::atomic<bool> g_perf_started{false};
std::atomic<bool> g_trash_sweeper_started{false};

// An unnamed one-shot worker that start-up cannot do without.
Status spawn_required(std::function<void()> body) {
    auto t = spawn_named_thread("", std::move(body));
    if (!t.ok()) return Err(kSpawnFailed);
    t->detach();
    return Ok();
}

}  // namespace

void run_rehydrate(const SinkHandle& sink, const AuthHandle& auth) {
    web::rehydrate_session(*auth, *sink);
}

void clear_preview_cache_at(const fs::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return;  // nothing there: nothing to say
    std::error_code ec;
    fs::remove_all(dir, ec);  // a link in its place is removed, never followed
    if (ec) {
        write_log_line("vantled: preview cache clear failed: " + ec.message());
        return;
    }
    write_log_line("vantled: cleared last session's preview cache");
}

void clear_preview_cache() {
    if (auto dir = preview_cache_dir(); dir.ok()) clear_preview_cache_at(*dir);
}

Status start_background_workers(const StartupWorkers& w) {
    const bool test_recorder = test_recorder_root().has_value();

    // The uninstaller refresh runs inline, before the first worker.
    if (!test_recorder) refresh_uninstaller();

    // Discord presence (never in a test recorder); start-up cannot go on without it.
    if (!test_recorder)
        VANTLE_TRY(discord::start_discord_presence(w.state, w.auth, [state = w.state, auth = w.auth, sink = w.sink] {
            return account::read_saved_presence(*state, *auth, *sink);
        }));

    // The game-fix catalog's fetch thread (a start failure is said and start-up goes on).
    if (!test_recorder) game_fixes::start_game_fixes_thread();

    // Capture health's time credits and the health report (a start failure is said and
    // start-up goes on).
    if (!test_recorder) start_capture_health_thread();

    // The update stager's thread, only when the stager program is beside the executable.
    if (!test_recorder) updates::start_update_stager(w.state);

    // The performance reporter, at most once per process; a start failure is ignored.
    if (perf_enabled() && !g_perf_started.exchange(true)) {
        const std::uint64_t interval = perf_report_interval();
        auto t = spawn_named_thread("vantle-perf", [interval] { perf_reporter(interval); });
        if (t.ok()) t->detach();
    }

    // Retention: its first pass 30 s from now, then every six hours. The replay buffer's
    // spill folder in the clip folder is pruned before each pass.
    const std::shared_ptr<const platform::Platform> machine = platform::current_platform();
    VANTLE_TRY(spawn_required([sink = w.sink, state = w.state, machine] {
        retention_loop(sink, state, *machine->clock,
                       [](const fs::path& buffer) { spill_sessions_prune(buffer); });
    }));

    // The chime's output, opened ahead of the first sound.
    VANTLE_TRY(spawn_required([] { audio::warm_chime_output(); }));

    // The previous run's preview cache.
    VANTLE_TRY(spawn_required([] { clear_preview_cache(); }));

    // The passing files of saves the previous run did not finish.
    VANTLE_TRY(spawn_required([] { remove_unfinished_save_files(); }));

    // Stale install files.
    VANTLE_TRY(spawn_required([] { stale_install_cleanup(); }));

    // A session restored without its user fetches it (not in a test recorder, which
    // never signs in).
    if (!test_recorder && w.auth)
        VANTLE_TRY(spawn_required([sink = w.sink, auth = w.auth] { run_rehydrate(sink, auth); }));

    // Session recording reports through the daemon's sink.
    capture::install_session_event_sink(w.sink);

    // The trash sweeper commits deletes the user can no longer undo, at most once per
    // process; without it deletes are committed at shutdown.
    if (!g_trash_sweeper_started.exchange(true)) {
        auto t = spawn_named_thread("vantle-trash", [machine] { trash_sweeper_loop(*machine->clock); });
        if (t.ok())
            t->detach();
        else
            write_stderr_line("[vantle/trash] sweeper thread failed to spawn: " + t.error());
    }
    // Commits find the bin through the recycle roots of the settings in force, and the
    // staging folders a previous run left are handed on to the bin.
    install_recycle_root_test(recycle_root_test(w.state));
    std::vector<fs::path> trash_roots;
    {
        auto st = lock_or_recover(*w.state);
        trash_roots = recycle_roots(st->settings);
    }
    VANTLE_TRY(spawn_required([trash_roots = std::move(trash_roots)] {
        for (const auto& root : trash_roots) sweep_trash_folders(root, 0);
    }));

    // Screen recording at launch (when no game was found at start-up) and the capture
    // supervisor, handed the game found at start-up.
    return start_recorder_workers(w.state, w.sink, w.game_at_start);
}

}  // namespace vantle
