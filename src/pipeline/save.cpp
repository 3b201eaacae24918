/*
 * Decides under one state lock whether a clip request starts, waits, is answered as empty or is
 * refused, then carries out that choice with the lock released. A started save gives its sound and
 * overlay at once and runs the cut on a detached thread, which reports through the request's
 * callback and through events. A request that has to wait polls the shared status and then enters
 * by the same door again, so it is judged afresh. The status value is what keeps two saves apart:
 * it must turn to Saving in the same locked section that found it free.
 */
#include "pipeline/save.h"

#include <fmt/format.h>

#include <mutex>
#include <set>
#include <system_error>

#include "buffer/replay_buffer.h"
#include "core/log.h"
#include "pipeline/cut.h"
#include "library/clip_paths.h"
#include "settings/record.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// Written only when a save starts and not reset when it ends, so the value means something only
// while the status is Saving.
std::atomic<bool> g_running_automatic{false};

// Guards the pointer alone. Callers get their own shared reference, so a clock replaced in the
// middle of a wait lives until that wait is over.
std::mutex g_save_clock_mu;
std::shared_ptr<platform::Clock> g_save_clock;

constexpr auto kWaitPeriod = std::chrono::milliseconds(100);
// With a poll every 100 ms this gives about 1800 looks at the status before a waiting request
// gives up.
constexpr auto kWaitLimit = std::chrono::seconds(180);

// Starts an unnamed detached thread; a thread that cannot start runs its body here.
void run_detached(std::function<void()> body) {
    // The body is passed without a move because it is still needed below if the thread cannot
    // start.
    auto t = spawn_named_thread("", body);
    if (t.ok()) {
        t->detach();
        return;
    }
    // Running in place blocks the caller for the whole body, which for a waiting request can be
    // the full wait limit.
    write_log_line("save: could not start a thread (" + t.error() + "); running it in place");
    try {
        // An exception is reported here and goes no further, so a caller who expected a separate
        // thread does not have to handle it.
        body();
    } catch (...) {
        report_panic(panic_payload_text(std::current_exception()));
    }
}

void call_done(const SaveDone& on_done, const Result<std::string>& r) {
    if (on_done) on_done(r);
}

}  // namespace

std::shared_ptr<platform::Clock> save_clock() {
    std::lock_guard<std::mutex> lk(g_save_clock_mu);
    // Created on first use. Setting a null clock therefore brings the system clock back at the
    // next call.
    if (!g_save_clock) g_save_clock = platform::system_clock();
    return g_save_clock;
}

namespace pipeline_testing {
void set_clock(std::shared_ptr<platform::Clock> clock) {
    std::lock_guard<std::mutex> lk(g_save_clock_mu);
    g_save_clock = std::move(clock);
}
bool running_save_automatic() { return g_running_automatic.load(); }
}  // namespace pipeline_testing

void connect_capture_saves() {
    capture::SavePort port;
    // Session saves count as automatic, so they queue behind a running save where a manual request
    // might be refused. They are also allowed when idle, because the status may have left
    // Capturing by the time the session's last clip is asked for.
    port.save_session = [](const SinkHandle& sink, const StateHandle& state, std::uint32_t seconds) {
        return request_clip_save(sink, state, seconds, nullptr, true, std::nullopt, true);
    };
    // The neighbours are looked up at each call, so a set installed after this port is still the
    // one used.
    port.finish_session_journals = [](std::uint64_t owner) { save_neighbours()->journal_finish_sessions(owner); };
    capture::install_save_port(std::move(port));
}

void emit_not_recording_reason(SharedState& state, EventSink& sink, std::string_view event) {
    bool notify = false;
    std::optional<std::string> game;
    bool paused = false;
    {
        // The facts are copied under the lock and the message is built and sent after it is
        // released, so the sink is not called with the state locked.
        auto st = lock_or_recover(state);
        notify = st->settings.notifications_enabled;
        if (st->game) game = st->game->name;
        paused = save_neighbours()->capture_facts(*st).paused;
    }
    if (!notify) return;
    std::string message;
    if (!game)
        message = "Not recording: no game detected. Add yours with the + next to Games in Vantle.";
    else if (paused)
        message = fmt::format("Recording is stopped for {}. Press Resume in Vantle to record again.", *game);
    else
        message = fmt::format("Not recording yet. Vantle is still starting capture for {}.", *game);
    sink.overlay_show();
    (void)emit_json(sink, event, message);
}

namespace {

// Takes over the callback: it either hands it on to the new request or answers it with the
// timeout, so the caller hears once. If another save has started in between, the new request may
// wait again with a fresh limit, or be refused when both are manual.
void save_thread_retry_after_running(SinkHandle sink, StateHandle state, std::optional<std::uint32_t> seconds,
                                     SaveDone on_done, bool automatic, std::optional<std::string> label,
                                     bool allow_when_idle) {
    const auto clock = save_clock();
    const auto deadline = clock->now() + kWaitLimit;
    while (true) {
        clock->sleep_for(kWaitPeriod);
        // The lock is a temporary that ends with this statement. Holding it longer would clash
        // with the lock that the request below takes.
        const StatusName status = lock_or_recover(*state)->status;
        if (status != StatusName::Saving) {
            (void)request_clip_save(sink, state, seconds, std::move(on_done), automatic, std::move(label),
                                    allow_when_idle);
            return;
        }
        // Checked after the status, so a save that ends just at the limit still lets this request
        // through.
        if (clock->now() >= deadline) break;
    }
    write_log_line("save: gave up waiting for the running save");
    call_done(on_done, Err("a save is already running"));
}

// The cue of a save that starts: the automatic-clip cue, or the chosen chime.
void play_feedback_sound(SharedState& state, SaveNeighbours& neighbours, bool automatic) {
    bool sound_clip_saved = false, sound_auto_clip = false;
    {
        auto st = lock_or_recover(state);
        sound_clip_saved = st->settings.sound_clip_saved;
        sound_auto_clip = st->settings.sound_auto_clip;
    }
    // An automatic save with its own cue switched off stays silent; it does not fall back to the
    // manual chime.
    if (automatic) {
        if (sound_auto_clip) neighbours.play_cue(SoundCue::AutoClip);
    } else if (sound_clip_saved) {
        const ChimePreset preset = lock_or_recover(state)->settings.chime_preset;
        neighbours.play_chime_preset(preset);
    }
}

void announce_saving(SharedState& state, EventSink& sink, std::uint32_t shown_secs) {
    if (!save_feedback_enabled(state)) return;
    json::Json payload = json::Json::object();
    payload["seconds"] = shown_secs;
    (void)sink.emit("clip-saving", payload);
    sink.overlay_show();
}

}  // namespace

bool request_clip_save(const SinkHandle& sink, const StateHandle& state, std::optional<std::uint32_t> seconds,
                       SaveDone on_done, bool automatic, std::optional<std::string> label, bool allow_when_idle) {
    // The choice is made under the lock and acted on after it, since the actions lock the state
    // again, start threads or call back.
    enum class Case { Busy, Start, NothingBuffered, NotRecording };
    Case choice = Case::NotRecording;
    std::uint32_t shown_secs = 0;
    NothingBuffered info;
    {
        auto st = lock_or_recover(*state);
        const StatusName status = st->status;
        const std::size_t frames = st->buffer->frame_count();
        const std::uint64_t held = st->buffer->held_ms_at(save_clock()->now());
        // Filled for every request, though only the nothing-buffered answer uses it, so that its
        // facts come from the same moment as the decision.
        if (st->game) {
            info.game = st->game->name;
            info.pid = st->game->pid;
        }
        const CaptureFacts facts = save_neighbours()->capture_facts(*st);
        info.screen_target = facts.screen_target;
        info.elapsed_ms = facts.elapsed_ms;
        info.started_for_new_size = st->buffer->started_for_new_size();
        info.picture_came = st->picture_came;
        const std::uint64_t requested = seconds && *seconds != 0 ? *seconds : st->settings.buffer_seconds;
        // The held time is rounded to the nearest second and capped at the request. With 12600 ms
        // held and 30 asked for, (12600 + 500) / 1000 shows 13; with 95000 ms held it shows 30.
        shown_secs = static_cast<std::uint32_t>(std::min<std::uint64_t>((held + 500) / 1000, requested));

        // Busy is tested first, so a running save wins whatever the buffer holds. Frames left in
        // the buffer while not capturing lead to a start only with allow_when_idle; otherwise the
        // request ends as not recording.
        if (status == StatusName::Saving)
            choice = Case::Busy;
        else if (frames > 0 && (status == StatusName::Capturing || allow_when_idle))
            choice = Case::Start;
        else if (frames == 0 && (status == StatusName::Capturing || allow_when_idle))
            choice = Case::NothingBuffered;
        else
            choice = Case::NotRecording;

        if (choice == Case::Start) {
            // Set before the lock is released, so a second request arriving now finds Saving and
            // cannot start as well.
            st->status = StatusName::Saving;
            g_running_automatic.store(automatic);
        }
    }

    switch (choice) {
        case Case::Busy:
            // Only a manual request during a manual save is turned away. If either one is
            // automatic the new request waits, so a key press is not lost to a save the user did
            // not ask for.
            if (automatic || g_running_automatic.load()) {
                write_log_line("save: waiting for the running save");
                // The closure holds copies, and mutable lets it move the callback and label out of
                // them.
                run_detached([=]() mutable {
                    save_thread_retry_after_running(sink, state, seconds, std::move(on_done), automatic,
                                                    std::move(label), allow_when_idle);
                });
                return true;
            }
            write_log_line("save: hotkey fired during a save, ignored");
            call_done(on_done, Err("a save is already running"));
            return false;
        case Case::NotRecording:
            write_log_line("save: hotkey fired but not recording");
            // With notifications off the user asked for quiet, and the UI shows every
            // clip-save-failed it gets: the refusal stays silent; a caller with a
            // callback (the local API) still gets its answer below.
            emit_not_recording_reason(*state, *sink, "clip-save-failed");
            call_done(on_done, Err("not recording"));
            return false;
        case Case::NothingBuffered:
            // The callback goes along to the responder, so it is not answered here even though the
            // return value is false.
            run_detached([=] { save_neighbours()->reply_nothing_buffered(info, state, sink, on_done); });
            return false;
        case Case::Start:
            break;
    }

    // The feedback comes before the thread starts, so the saving notice is sent ahead of the
    // outcome events.
    play_feedback_sound(*state, *save_neighbours(), automatic);
    announce_saving(*state, *sink, shown_secs);
    SaveRequest req;
    req.encoder_path = lock_or_recover(*state)->encoder_program;
    req.seconds = seconds;
    req.state = state;
    req.sink = sink;
    req.label = std::move(label);
    req.on_done = std::move(on_done);
    req.automatic = automatic;
    run_detached([req = std::move(req)]() mutable { save_thread(std::move(req)); });
    return true;
}

namespace {

// The clip streak counts the stats day of every successful save.
void count_clip_day(SharedState& state, SaveNeighbours& n) {
    fs::path clips;
    {
        auto st = lock_or_recover(state);
        clips = clip_folder_or_default(st->settings);
    }
    n.record_clip_day(clips);
}

// Whether `path` lies inside `folder`, by whole components as stored.
bool inside(const fs::path& path, const fs::path& folder) {
    // Compares component by component, so /spare/a.mp4 lies inside /spare but /spare2/a.mp4 does
    // not, which a plain text prefix would accept.
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        // A folder written with a trailing separator has an empty last component, which is
        // skipped.
        if (f->empty()) continue;
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// A clip that went to the spare folder says so, and whether the clip folder is missing.
void announce_spare_folder(SharedState& state, EventSink& sink, const std::string& path) {
    std::optional<fs::path> spare;
    {
        auto st = lock_or_recover(state);
        spare = secondary_output_folder(st->settings);
    }
    if (!spare || !inside(fs::path(path), *spare)) return;
    fs::path clips;
    {
        auto st = lock_or_recover(state);
        clips = clip_folder_or_default(st->settings);
    }
    std::error_code ec;
    // A folder whose state cannot be read counts as missing too.
    const bool missing = !fs::is_directory(clips, ec) || ec;
    json::Json payload = json::Json::object();
    payload["dir"] = text::lossy_utf8(spare->string());
    payload["missing"] = missing;
    (void)sink.emit("clip-saved-to-spare", payload);
}

}  // namespace

// Each outcome reaches the callback before its final event is emitted. A sound warning does not
// make the save fail: it is sent first and the clip is still reported as saved.
void save_thread(SaveRequest req) {
    const SaveOutcome outcome =
        save_clip_from_buffer(req.state, req.seconds, req.automatic, req.label);
    EventSink& sink = *req.sink;
    if (!outcome.ok) {
        write_log_line("save: failed — " + outcome.message);
        call_done(req.on_done, Err(outcome.message));
        if (save_feedback_enabled(*req.state)) sink.overlay_show();
        (void)emit_json(sink, "clip-save-failed", outcome.message);
        return;
    }
    const auto neighbours = save_neighbours();
    const std::string& path = outcome.path;
    write_log_line("save: completed — " + path);
    if (outcome.warning) (void)emit_json(sink, "audio-warning", *outcome.warning);

    announce_spare_folder(*req.state, sink, path);

    // The probe runs apart so that the report does not wait for it. It holds its own copies of the
    // path and encoder and a share of the neighbours, as this function may return first.
    run_detached([neighbours, clip = fs::path(path), encoder = req.encoder_path] {
        neighbours->probe_clip_video_start(clip, encoder);
    });
    sink.overlay_show();
    count_clip_day(*req.state, *neighbours);
    call_done(req.on_done, Result<std::string>(path));
    (void)emit_json(sink, "clip-saved", path);
}

}  // namespace vantle
