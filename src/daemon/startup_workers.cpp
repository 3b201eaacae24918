#include "daemon/startup_workers.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>

#include "audio/chime.h"
#include "capture/session_recording.h"
#include "core/folders.h"
#include "daemon/recorder_start.h"
#include "game_fixes/fetch.h"
#include "updates/housekeeping.h"
#include "core/log.h"
#include "core/perf.h"
#include "util/threads.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSpawnFailed = "failed to spawn thread";

std::atomic<bool> g_perf_started{false};

// An unnamed one-shot worker that start-up cannot do without.
Status spawn_required(std::function<void()> body) {
    auto t = spawn_named_thread("", std::move(body));
    if (!t.ok()) return Err(kSpawnFailed);
    t->detach();
    return Ok();
}

}  // namespace

Result<fs::path> preview_cache_dir() {
    VANTLE_ASSIGN_OR_RETURN(fs::path work, work_dir());
    return work / "preview-cache";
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

    // The game-fix catalog's fetch thread (a start failure is said and start-up goes on).
    if (!test_recorder) game_fixes::start_game_fixes_thread();

    // The performance reporter, at most once per process; a start failure is ignored.
    if (perf_enabled() && !g_perf_started.exchange(true)) {
        const std::uint64_t interval = perf_report_interval();
        auto t = spawn_named_thread("vantle-perf", [interval] { perf_reporter(interval); });
        if (t.ok()) t->detach();
    }

    // The chime's output, opened ahead of the first sound.
    VANTLE_TRY(spawn_required([] { audio::warm_chime_output(); }));

    // The previous run's preview cache.
    VANTLE_TRY(spawn_required([] { clear_preview_cache(); }));

    // Stale install files.
    VANTLE_TRY(spawn_required([] { stale_install_cleanup(); }));

    // Session recording reports through the daemon's sink.
    capture::install_session_event_sink(w.sink);

    // Screen recording at launch (when no game was found at start-up) and the capture
    // supervisor, handed the game found at start-up.
    return start_recorder_workers(w.state, w.sink, w.game_at_start);
}

}  // namespace vantle
