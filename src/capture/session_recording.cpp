/*
 * Starts, ends and reports a session, the stretch of recording that is saved as one clip. Starting
 * stores the start instant and a shared identity, then raises the running flag; ending takes both
 * back, asks for a save of the elapsed length and lowers the flag once the save has taken its
 * frames or failed to. The toggle and capture control's hooks lead into the same end function,
 * where a mutex lets one caller do the work and the others find the flag down. Events go through
 * the sink installed at start-up, unless a test has replaced it.
 */
#include "capture/session_recording.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "capture/control.h"
#include "capture/screen_recording.h"
#include "capture/settings_apply.h"
#include "core/log.h"
#include "capture/save_port.h"
#include "platform/platform.h"

namespace vantle::capture {

namespace {

using namespace std::chrono_literals;
using MonoTime = platform::Clock::MonoTime;

// Applied twice when a session is ended by hand: the toggle refuses if this wait runs out, while
// end_session_recording goes on to ask for its save regardless.
constexpr std::uint64_t kEndByHandSaveWaitSecs = 3;
constexpr std::uint64_t kCaptureStopSaveWaitSecs = 180;
constexpr auto kSaveTakenWait = 5s;
constexpr auto kSaveTakenPoll = 20ms;
constexpr auto kSaveFinishedPoll = 50ms;

// The start instant is kept apart from the running flag, so a reader can find the flag up and no
// instant here while a session is being ended.
struct Started {
    std::mutex mu;
    std::optional<MonoTime> at;
};
Started& started() {
    static Started s;
    return s;
}

std::atomic<std::uint64_t>& identity_counter() {
    static std::atomic<std::uint64_t> n{0};
    return n;
}

// Toggles run one at a time (the command and the hotkey may press together); ends run
// one at a time (a toggle and a capture stop may end together). Lock order: toggle,
// end, state. Neither is ever taken with the state lock held.
std::mutex& toggle_mutex() {
    static std::mutex mu;
    return mu;
}
std::mutex& end_mutex() {
    static std::mutex mu;
    return mu;
}

struct SinkSlot {
    std::mutex mu;
    SinkHandle sink;
};
SinkSlot& start_up_sink_slot() {
    static SinkSlot* slot = new SinkSlot;  // read until the process ends
    return *slot;
}

// Two levels of emptiness: no value means the start-up slot is read, while a value holding an
// empty handle makes session recording unavailable.
struct SinkOverride {
    std::mutex mu;
    std::optional<SinkHandle> sink;
};
SinkOverride& sink_override() {
    static SinkOverride o;
    return o;
}

// The override's lock is released before the slot's lock is taken, so the two are not held
// together.
SinkHandle session_sink() {
    {
        auto& o = sink_override();
        std::lock_guard<std::mutex> lk(o.mu);
        if (o.sink) return *o.sink;
    }
    return session_event_sink();
}

std::shared_ptr<platform::Clock> clock() { return platform::current_platform()->clock; }

// Fractions are cut off, so a session of 4.9 s counts as 4 and misses the 5-second minimum. An end
// at or before the start gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t whole_secs_between(MonoTime from, MonoTime to) {
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// Installs the identity, lets go of the previous session's journals and marks the
// session as running.
void begin(const std::shared_ptr<SessionIdentity>& identity, MonoTime now) {
    {
        auto& s = started();
        std::lock_guard<std::mutex> lk(s.mu);
        s.at = now;
    }
    // The start instant and the identity are in place before the flag goes up, so a thread that
    // sees the flag raised by this start can find both. A previous id of 0 means there was no
    // session to let go of, which works because a new identity's id is never 0.
    const std::uint64_t previous = set_shared_session(identity);
    if (previous != 0) finish_session_journals(previous);
    session_recording_on().store(true);
}

void emit_session(EventSink& sink, const json::Json& payload) { (void)emit_json(sink, "session-recording", payload); }

// Waits for the save to take its frames (the save counter moves).
bool wait_for_save_taken(std::uint64_t before) {
    const auto c = clock();
    const auto deadline = c->now() + kSaveTakenWait;
    while (true) {
        if (saves_taken() != before) return true;
        if (c->now() >= deadline) return false;
        c->sleep_for(kSaveTakenPoll);
    }
}

}  // namespace

void install_session_event_sink(SinkHandle sink) {
    auto& slot = start_up_sink_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    if (!slot.sink) slot.sink = std::move(sink);
}

SinkHandle session_event_sink() {
    auto& slot = start_up_sink_slot();
    std::lock_guard<std::mutex> lk(slot.mu);
    return slot.sink;
}

void install_session_recording_hooks() {
    // Starts from the hooks already registered and replaces two of them; building a fresh set
    // would drop the rest.
    RecorderHooks hooks = recorder_hooks();
    hooks.start_session_for_game = [](const std::optional<DetectedGame>& game, const Settings& settings) {
        start_session_for_game(game, settings);
    };
    hooks.end_session_recording = [](const StateHandle& state) { end_session_recording(state, true); };
    set_recorder_hooks(std::move(hooks));

    SessionRecordingHooks seam;
    seam.end = [](const StateHandle& state, bool capture_stopping) { end_session_recording(state, capture_stopping); };
    // The session code emits through the start-up sink, not the caller's.
    seam.toggle = [](const StateHandle& state, const SinkHandle&) { return handle_session_toggle(state); };
    install_session_recording_hooks(std::move(seam));
}

std::shared_ptr<SessionIdentity> new_recording_session(const std::optional<DetectedGame>& game,
                                                       const Settings& settings) {
    const auto p = platform::current_platform();
    std::uint64_t secs = 0, nanos = 0;
    // A wall clock at or before the Unix epoch leaves both parts 0. The id is still odd then, and
    // the counter still tells identities of one process apart.
    if (const auto since = p->clock->wall_now().time_since_epoch(); since.count() > 0) {
        const auto ns = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
        secs = ns / 1'000'000'000u;
        nanos = ns % 1'000'000'000u;
    }
    const std::uint64_t n = identity_counter().fetch_add(1);
    const std::uint64_t pid = p->system ? p->system->self_pid() : static_cast<std::uint64_t>(::getpid());
    // Unsigned arithmetic wraps; the lowest bit makes the id odd and never 0. The counter
    // steps by two: with a step of one, setting the lowest bit would give the same id to
    // two identities made in the same nanosecond.
    const std::uint64_t id = (((secs * 1'000'000'000u + nanos) ^ (pid << 40)) + (n << 1)) | 1u;

    auto identity = std::make_shared<SessionIdentity>(id);
    // For example, 1700000000 s and 250000000 ns give 1700000000250 ms.
    identity->started_at_ms = secs * 1000u + nanos / 1'000'000u;
    if (game) {
        identity->game = game->name;
        identity->exe = game->executable;
        // A game may have settings of its own, so its frame rate is looked up by executable and
        // not taken from the general settings.
        identity->fps = settings_for_game(settings, game->executable).fps;
    } else {
        identity->fps = settings.fps;
    }
    return identity;
}

void start_session_for_game(const std::optional<DetectedGame>& game, const Settings& settings) {
    // Without a sink no session is started, since ending it could not request a save either.
    if (!session_sink()) return;
    begin(new_recording_session(game, settings), clock()->now());
    write_log_line("session: recording from the start of this game");
}

Result<bool> handle_session_toggle(const StateHandle& state) {
    std::lock_guard<std::mutex> toggle(toggle_mutex());

    if (session_recording_on().load()) {
        // A refusal leaves the session running and untouched, so the next press can try again.
        if (!wait_for_save_to_finish(state, kEndByHandSaveWaitSecs)) return Err(kSessionSaveStillRunning);
        end_session_recording(state, false);
        return false;
    }

    const SinkHandle sink = session_sink();
    if (!sink) return Err(kSessionUnavailable);
    // An automatic start came first.
    if (session_recording_on().load()) return true;

    Settings settings;
    std::shared_ptr<SessionIdentity> identity;
    {
        // The settings and the game are copied under one lock, so the identity describes a single
        // moment. The lock is released before the session begins and the settings are applied.
        auto st = lock_or_recover(*state);
        if (st->status == StatusName::Idle) return Err(kSessionNeedsCapture);
        settings = clone_settings(st->settings);
        identity = new_recording_session(st->game, settings);
    }
    begin(identity, clock()->now());
    // The running recorder raises its hold to two hours.
    (void)apply_settings(state, settings);

    write_log_line("session: recording started by hand");
    emit_session(*sink, json::Json{{"on", true}});
    sink->overlay_show();
    return true;
}

void end_session_recording(const StateHandle& state, bool capture_stopping) {
    // Held until the save has been asked for and the flag is down. A second caller therefore
    // blocks for that whole time, then returns without saving twice.
    std::lock_guard<std::mutex> end(end_mutex());
    // Someone else ended it while this caller waited.
    if (!session_recording_on().load()) return;

    const SinkHandle sink = session_sink();
    if (!sink) {
        session_recording_on().store(false);
        return;
    }

    // The id taken back here stays the key for the rest of the function: it labels the pending
    // save and names the journals to finish if nothing is kept.
    const std::uint64_t owner = set_shared_session(nullptr);
    std::optional<MonoTime> began;
    {
        auto& s = started();
        std::lock_guard<std::mutex> lk(s.mu);
        // Taking the instant out makes the status report no session from here on, although the
        // flag stays up until the save is settled.
        began = std::exchange(s.at, std::nullopt);
    }
    // A missing start instant counts as 0 s, so such a session is treated as too short.
    const std::uint64_t elapsed = began ? whole_secs_between(*began, clock()->now()) : 0;

    bool kept = false, empty = false;
    if (elapsed < kSessionMinSeconds) {
        write_log_line(fmt::format("session: ended after {} s, too short to keep", elapsed));
    } else {
        (void)wait_for_save_to_finish(state, capture_stopping ? kCaptureStopSaveWaitSecs : kEndByHandSaveWaitSecs);
        std::size_t frames = 0;
        std::uint64_t before = 0;
        {
            auto st = lock_or_recover(*state);
            frames = st->buffer ? st->buffer->frame_count() : 0;
            // Read before the save is requested; a fast save could otherwise move the counter
            // first, and wait_for_save_taken would run into its deadline.
            before = saves_taken();
        }
        if (frames == 0) {
            write_log_line(fmt::format("session: ended after {} s with no picture recorded; nothing to save", elapsed));
            empty = true;
        } else {
            // The extra second makes up for the fraction cut from elapsed: a run of 5.7 s gives 5
            // and asks for 6. At 7200 s the cap holds the length at 7200.
            const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed + 1, kSessionMaxSeconds));
            write_log_line(fmt::format("session: saving {} s (ran {} s, capture {})", length, elapsed,
                                       capture_stopping ? "stopping" : "continues"));
            // The owner is noted before the request so that the save can find it as soon as it
            // starts.
            set_pending_session_save(state.get(), owner);
            const bool asked = request_session_save(sink, state, length);
            kept = asked && wait_for_save_taken(before);
            // The note is withdrawn when the save did not start, or a later, unrelated save could
            // pick it up.
            if (!kept) {
                write_log_line(
                    "session: the save did not start (busy, refused, or nothing buffered); the session was not kept");
                (void)take_pending_session_save(state.get());
            }
        }
    }

    // Lowered before the settings are applied again below, because the longer hold belongs to a
    // running session.
    session_recording_on().store(false);
    // A session that was too short reports kept and empty both false; empty is true only when it
    // ran long enough but the buffer held no frames.
    emit_session(*sink, json::Json{{"on", false}, {"seconds", elapsed}, {"kept", kept}, {"empty", empty}});

    if (!capture_stopping) {
        sink->overlay_show();
        Settings settings;
        {
            auto st = lock_or_recover(*state);
            settings = clone_settings(st->settings);
        }
        // The buffer hold falls back to the normal length.
        (void)apply_settings(state, settings);
    }

    // A kept session's journals are finished by the save that cut it.
    if (!kept) finish_session_journals(owner);
}

// The status is looked at before the deadline, so 0 seconds amounts to a single test. The state
// lock lasts for that one look and is free during the sleep, which lets the save change the
// status.
bool wait_for_save_to_finish(const StateHandle& state, std::uint64_t seconds) {
    const auto c = clock();
    const auto deadline = c->now() + std::chrono::seconds(seconds);
    while (true) {
        if (lock_or_recover(*state)->status != StatusName::Saving) return true;
        if (c->now() >= deadline) return false;
        c->sleep_for(kSaveFinishedPoll);
    }
}

std::optional<std::uint64_t> session_recording_elapsed_secs() {
    if (!session_recording_on().load()) return std::nullopt;
    std::optional<MonoTime> began;
    {
        auto& s = started();
        std::lock_guard<std::mutex> lk(s.mu);
        began = s.at;
    }
    // Happens while end_session_recording is waiting or saving: it has taken the instant, but the
    // flag is still up.
    if (!began) return std::nullopt;
    return whole_secs_between(*began, clock()->now());
}

json::Json session_status_json(const DaemonState& st, std::uint64_t seconds) {
    json::Json j = json::Json::object();
    j["seconds"] = seconds;
    j["max_seconds"] = kSessionMaxSeconds;
    j["on_disk"] = st.buffer && st.buffer->spill_folder().has_value();
    return j;
}

// Runs with the state lock held and takes the start instant's lock inside it, so code holding that
// inner lock must not go on to take the state lock.
json::Json session_status_member(const DaemonState& st) {
    const auto secs = session_recording_elapsed_secs();
    return secs ? session_status_json(st, *secs) : json::Json(nullptr);
}

namespace session_recording_testing {
void set_sink(std::optional<SinkHandle> sink) {
    auto& o = sink_override();
    std::lock_guard<std::mutex> lk(o.mu);
    o.sink = std::move(sink);
}
void reset() {
    auto& s = started();
    std::lock_guard<std::mutex> lk(s.mu);
    s.at.reset();
}
}  // namespace session_recording_testing

}  // namespace vantle::capture
