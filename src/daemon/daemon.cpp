#include "daemon/daemon.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>

#include "buffer/sandbox_feed.h"
#include "buffer/spill_writer.h"
#include "core/clock.h"
#include "core/folders.h"
#include "daemon/channel.h"
#include "daemon/dispatch.h"
#include "daemon/recorder_start.h"
#include "core/command_context.h"
#include "daemon/elevation_log.h"
#include "encoder/encoder_lists.h"
#include "encoder/kept_verdicts.h"
#include "encoder/program_lookup.h"
#include "encoder/select.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "daemon/event_taps.h"
#include "daemon/stdout_event_sink.h"
#include "daemon/stdout_writer.h"
#include "health/capture_health.h"
#include "health/release_health.h"
#include "health/report.h"
#include "stats/first_steps.h"
#include "core/log.h"
#include "daemon/parent_watch.h"
#include "platform/platform.h"
#include "core/services.h"
#include "settings/record.h"
#include "daemon/startup_input.h"
#include "daemon/startup_workers.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/threads.h"
#include "web/session_restore.h"
#include "web/test_hook.h"

namespace vantle {

namespace {

constexpr std::size_t kGameFixCacheMax = 2 * 1024 * 1024;

std::atomic<bool> g_webcam_available{false};

bool fresh_install(const std::filesystem::path& config) {
    for (const char* name :
         {"settings.json", "streak.json", "hours.json", "game-fixes.json", "first-steps.json"}) {
        std::error_code ec;
        if (std::filesystem::exists(config / name, ec)) return false;
    }
    return true;
}

void apply_test_recorder_mode() {
    const auto& root = test_recorder_root();
    if (!root) return;
    write_log_line("vantled: TEST RECORDER, everything of its own under " + root->string() +
                   ": no hooks, no sign-in, no updates, only its own custom games");
    const char* skip = std::getenv("VANTLE_SANDBOX_SKIP_ENCODERS");
    if (!skip) return;
    const std::string value = text::lossy_utf8(skip);
    for (std::string_view piece : text::split(value, ',')) {
        piece = text::trim(piece);
        if (piece.empty()) continue;
        mark_encoder_failed(piece);
        write_log_line("vantled: test recorder passes over the encoder " + std::string(piece));
    }
}

void load_game_fix_cache() {
    auto path = services().game_fixes->game_fixes_cache_path();
    if (!path) return;
    auto bytes = read_small_file(*path, kGameFixCacheMax);
    if (!bytes.ok()) return;
    (void)services().game_fixes->load_cached_catalog(*bytes);
}

std::optional<DetectedGame> capture_game_already_running(const StateHandle& state,
                                                         const SinkHandle& sink) {
    const auto& svc = services();
    std::optional<DetectedGame> game;
    {
        // Detection reads the process table: it runs on a copy of the settings, without
        // the state lock.
        const Settings settings = clone_settings(lock_or_recover(*state)->settings);
        const json::Json apps = svc.capture->index_installed_apps();
        game = svc.detection->detect_game(apps, settings);
        if (!game) game = svc.detection->foreground_verdict(settings);
    }
    if (!game) return game;
    write_log_line("vantled: game already running — " + game->name);
    lock_or_recover(*state)->game = *game;
    auto started = svc.capture->start_game_capture(state, sink, false);
    if (!started.ok()) {
        write_log_line("vantled: startup auto-capture failed: " + started.error());
        return game;
    }
    sink->mark_overlay_shown();
    sink->overlay_show();
    svc.game_fixes->emit_game_started(sink, *game);
    return game;
}

// `input`: the start's watch of standard input, when a quit it took ends the start.
void shutdown(const StateHandle& state, const SinkHandle& sink, StartupInput* input = nullptr) {
    write_log_line("vantled: shutting down");
    // The quit's answer goes out ahead of anything the shutdown writes.
    if (input) (void)input->finish();
    const auto& svc = services();
    for (const auto& id : svc.library->pending_delete_ids()) svc.library->commit_pending_delete(id);
    // The running game's time reaches the capture-health file.
    capture_health_flush();
    svc.capture->stop_game_capture(state, sink);
    // What the buffers spilled last reaches the disk before the process ends.
    spill_writer_drain();
}

// The program log and the panic hook, before the first log line.
void open_log_and_panic_hook() {
    if (auto logs = logs_dir_path(); logs.ok()) open_program_log(*logs / "vantled");
    install_panic_hook();
    set_panic_reporter(&write_log_line);
    write_log_line("vantled: starting");
}

// The encoder program is searched before the lock is taken: the search reads the disk.
void find_encoder(SharedState& state) {
    std::string encoder = find_encoder_program();
    auto st = lock_or_recover(state);
    st->encoder_program = std::move(encoder);
    write_log_line("vantled: ffmpeg = " + st->encoder_program);
}

// The run's encoder probe, ahead of the first recording. Its thread, and the encoder
// program it starts, run at a low priority (a thread's own on Linux, and inherited by
// what it starts): the probe must not take from a game that starts meanwhile. A
// recording that comes before it is over drops its step in hand and makes the rest at
// its own priority. Its steps wait while a clip is saved (the first save of a run comes
// as soon as the daemon is ready).
constexpr int kEncoderProbeNiceStep = 10;

// What earlier runs learnt of the encoder program spares this run its starts: set before
// anything can record (a game running at start is recorded at once).
void keep_encoder_verdicts() {
    if (auto cache = cache_dir(); cache.ok())
        set_kept_verdicts_file(*cache / "encoder-verdicts.json");
    else
        write_log_line("encoder probe: nothing is kept between runs: " + cache.error());
}

void start_encoder_probe(const StateHandle& state) {
    std::string program = lock_or_recover(*state)->encoder_program;
    std::weak_ptr<SharedState> saving_of = state;
    auto saving = [saving_of] {
        const auto st = saving_of.lock();
        return st && lock_or_recover(*st)->status == StatusName::Saving;
    };
    auto t = spawn_named_thread("encoder-probe", [program = std::move(program), saving] {
        const auto self = static_cast<id_t>(::gettid());
        errno = 0;
        const int nice_now = ::getpriority(PRIO_PROCESS, self);
        if ((nice_now == -1 && errno != 0) ||
            ::setpriority(PRIO_PROCESS, self, std::min(nice_now + kEncoderProbeNiceStep, 19)) != 0)
            write_log_line("encoder probe: could not lower its priority: " + errno_text(errno));
        probe_video_encoders_ahead(program, {}, saving);
    });
    if (!t.ok()) {
        // The first recording makes the probe itself.
        write_log_line("encoder probe: no thread for it: " + t.error());
        return;
    }
    t->detach();
}

// Health, first steps and the process-wide copies of settings.
void start_bookkeeping(SharedState& state, bool fresh) {
    Settings settings;
    {
        auto st = lock_or_recover(state);
        settings = clone_settings(st->settings);
    }
    // The health files are read and written without the state lock.
    apply_health_setting(settings);
    load_first_steps(fresh);
    release_health_add(&ReleaseCounts::starts);
    auto& m = event_mirrors();
    m.clip_name_context.store(settings.clip_name_context);
    m.sound_volume.store(std::min<std::uint32_t>(settings.sound_volume, 100));
    m.sound_game_session.store(settings.sound_game_session);
}

// Hotkeys, the streaming engine, automatic clipping, voice and the local services.
void start_input_and_engines(const SinkHandle& sink, const StateHandle& state) {
    const auto& svc = services();
    svc.input->register_hotkeys(sink, state, nullptr);
    write_log_line("vantled: hotkeys installed");
    svc.streaming->start_streamer_engine(sink, state, false);
    svc.autoclip->autoclip_set_enabled(sink, state);
    svc.input->voice_start(sink, state);
    svc.streaming->start_local_api(sink, state);
    svc.streaming->start_obs_client(sink, state);
}

// Unfinished sessions of earlier runs are listed on a thread of their own; false (and
// logged) when the thread cannot start.
bool start_unfinished_session_scan(const StateHandle& state, const SinkHandle& sink) {
    auto t = spawn_named_thread("", [state, sink] { services().buffer->scan_unfinished_sessions(state, sink); });
    if (!t.ok()) {
        write_log_line("PANIC on thread main: failed to spawn thread");
        return false;
    }
    t->detach();
    return true;
}

// The refresh token lives in the desktop's keyring where the machine has one (taking
// over a token an earlier run kept in the configuration folder), else in a private file
// of the configuration folder.
AuthHandle restore_signed_in_session(const Result<std::filesystem::path>& config) {
    web::SessionStorage storage;
    if (config.ok()) {
        storage.config_dir = *config;
        storage.secrets = platform::file_secret_store(*config);
    }
    if (auto keyring = platform::current_platform()->keyring)
        storage.secrets = storage.secrets ? platform::keyring_taking_over(keyring, storage.secrets) : keyring;
    storage.test_recorder = test_recorder_root().has_value();
    return web::restore_session(std::move(storage), platform::current_platform()->clock);
}

}  // namespace

bool webcam_available() { return g_webcam_available.load(); }

int run_daemon(const DaemonOptions& opts) {
    auto config = config_dir_path();
    const bool fresh = config.ok() && fresh_install(*config);
    open_log_and_panic_hook();
    start_parent_watch();

    // From here a `quit` that comes first is answered at once: the start below may wait
    // seconds on outside servers, and ends at the next step once it is answered.
    auto writer = std::make_shared<StdoutWriter>(opts.out_fd);
    StartupInput input(opts.in_fd, writer);

    // Test-recorder mode, and the machine the daemon records (in test-recorder mode
    // the simulated one, with its control socket).
    apply_test_recorder_mode();
    // The network test hook is read now, so its log line comes before any request.
    (void)web::test_network();
    // The desktop machine waits for its X server, sound server and session bus. A quit
    // meanwhile leaves that wait to end with the process: nothing of the daemon's has
    // started yet.
    if (!input.run_step([] { platform::start_platform(); })) {
        write_log_line("vantled: shutting down");
        return 0;
    }
    install_clock(platform::current_platform()->clock);
    set_capture_health_clock(platform::current_platform()->clock);

    g_webcam_available.store(true);
    Settings settings = load_settings();
    auto state = std::make_shared<SharedState>(std::move(settings));
    find_encoder(*state);

    register_all_event_taps();
    SinkHandle sink = std::make_shared<StdoutEventSink>(writer, state);
    // A quit between the steps below ends the start there, through the shutdown, which
    // stops what has been started (a capture and its encoder).
    auto quit_answered = [&] {
        if (!input.quit()) return false;
        shutdown(state, sink, &input);
        return true;
    };
    load_game_fix_cache();
    start_bookkeeping(*state, fresh);
    if (quit_answered()) return 0;

    // A game already running is captured; capture control knows its neighbours first.
    connect_recorder();
    const std::optional<DetectedGame> game_at_start = capture_game_already_running(state, sink);
    // Test-recorder mode only: encoded frames from a file stand in for capture.
    start_sandbox_feed(state);
    if (quit_answered()) return 0;

    start_input_and_engines(sink, state);
    if (quit_answered()) return 0;

    // The signed-in session of the last run, if any: the keyring is asked for its token.
    auto restored = std::make_shared<AuthHandle>();
    if (!input.run_step([restored, config] { *restored = restore_signed_in_session(config); })) {
        (void)quit_answered();
        return 0;
    }
    AuthHandle auth = *restored;
    keep_encoder_verdicts();
    if (auto started = start_background_workers({state, sink, auth, game_at_start});
        !started.ok()) {
        write_log_line("PANIC on thread main: " + started.error());
        return 101;
    }
    // The last look for a quit: from here one is answered by the command loop, after
    // `daemon-ready`, never before it.
    if (!input.close_start()) {
        shutdown(state, sink, &input);
        return 0;
    }

    (void)sink->emit("daemon-ready", status_snapshot(*state));
    start_encoder_probe(state);
    if (!start_unfinished_session_scan(state, sink)) return 101;

    LineReader in = input.finish();
    CommandContext ctx{writer, sink, state, auth, std::make_shared<UploadRegistry>()};
    write_log_line("vantled: reading commands");
    run_command_loop(in, ctx);

    shutdown(state, sink);
    return 0;
}

int program_main(int argc, char** argv) {
    mark_main_thread();
    auto has = [&](std::string_view flag) {
        for (int i = 1; i < argc; ++i)
            if (flag == argv[i]) return true;
        return false;
    };
    if (has("--hotkey-helper")) {
        write_stderr_line("hotkey helper is Windows-only");
        return 1;
    }
    if (has("--register-hotkey-helper-task")) {
        elevation_log("register-helper-task", "FAILED: helper task registration is Windows-only");
        return 1;
    }
    if (has("--unregister-hotkey-helper-task")) {
        elevation_log("unregister-helper-task",
                      "FAILED: helper task unregistration is Windows-only");
        return 1;
    }
    install_services(Services::build());
    // Built before any command is read, so a name registered twice stops the start.
    (void)command_table();
    return run_daemon(DaemonOptions{});
}

}  // namespace vantle
