/*
 * Starts and stops the recording of a display, region or window, and tells the user interface
 * about it. A start takes a snapshot of the state, resolves a target with the lock free, stores
 * the choice in the settings, checks the state again and only then sets the screen target and
 * starts the recorder. A stop ends a running session first, then takes the target out of the
 * state, then stops the recorder. The state lock is not held while events are sent or the recorder
 * is called. Session functions and replacement recorder calls are installed from outside and share
 * one mutex.
 */
#include "capture/screen_recording.h"

#include <utility>

#include "capture/control.h"
#include "capture/screen_choice.h"
#include "capture/screen_targets.h"
#include "capture/shared_state.h"
#include "capture/stream.h"
#include "core/log.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "settings/notice.h"

namespace vantle::capture {

namespace {

// One mutex guards both members. Callers copy the function they need and release it before the
// call, so a hook may use the functions here again without deadlocking.
struct Seams {
    std::mutex mu;
    SessionRecordingHooks session;
    screen_recording_testing::CaptureCalls capture;
};
Seams& seams() {
    static Seams s;
    return s;
}

}  // namespace

Status recorder_start(const StateHandle& state, const SinkHandle& sink) {
    std::function<Status(const StateHandle&, const SinkHandle&)> start;
    {
        std::lock_guard<std::mutex> lk(seams().mu);
        start = seams().capture.start;
    }
    // An installed call replaces the real capture start completely; without one the game capture
    // is started.
    return start ? start(state, sink) : start_game_capture(state, sink, false);
}

Status recorder_stop(const StateHandle& state) {
    std::function<Status(const StateHandle&)> stop;
    {
        std::lock_guard<std::mutex> lk(seams().mu);
        stop = seams().capture.stop;
    }
    return stop ? stop(state) : stop_game_capture(state);
}

namespace {

std::string game_sentence(const std::string& game) {
    return "Vantle is recording " + game + ". Screen recording can start once the game is closed.";
}

// Every `screen-recording` event is followed by the overlay.
void announce(EventSink& sink, const json::Json& payload) {
    (void)emit_screen_recording(sink, payload);
    // The result of the emit is dropped, so the overlay is shown even when the event could not be
    // sent.
    sink.overlay_show();
}

// Sends the sentence as an event and returns it as the error too, so a caller that gets this error
// has no need to announce it again.
Result<bool> refuse(EventSink& sink, const std::string& sentence) {
    announce(sink, json::Json{{"on", false}, {"error", sentence}});
    return Err(sentence);
}

// The display under the pointer, else the main one, else the first.
Result<ScreenTarget> pointer_target(const platform::Platform& p) {
    const auto displays = list_display_targets(p);
    if (displays.empty()) return Err("Couldn't find a display to record.");
    // Points into the list above, which must therefore outlive it.
    const ListedMonitor* pick = nullptr;
    for (const auto& d : displays)
        if (d.under_cursor) {
            pick = &d;
            break;
        }
    if (!pick)
        for (const auto& d : displays)
            if (d.primary) {
                pick = &d;
                break;
            }
    if (!pick) pick = &displays.front();
    // Goes through the resolver again by id, so a display unplugged since the listing gives an
    // error and not a stale target.
    return resolve_screen_target(p, Choice::monitor(pick->id), false, 0);
}

// A given target has no fall-back; a target chosen by the setting falls back to the
// pointer's display.
Result<ScreenTarget> choose_target(const platform::Platform& p, const std::optional<Choice>& target,
                                   const std::string& target_mode, const std::optional<Remembered>& last) {
    if (target) return resolve_screen_target(p, *target, false, 0);
    if (target_mode == "last") {
        if (last) {
            // Only a window is tied to its process; for a remembered display or region the check
            // is off and the pid is passed as 0.
            const bool window = last->choice.kind == Choice::Kind::Window;
            auto t = resolve_screen_target(p, last->choice, window, window ? last->pid : 0);
            if (t.ok()) return t;
        }
        return pointer_target(p);
    }
    if (target_mode == "cursor") return pointer_target(p);
    // Any other setting value is taken as a display id, so one that names no connected display
    // ends at the pointer's display.
    auto t = resolve_screen_target(p, Choice::monitor(target_mode), false, 0);
    if (t.ok()) return t;
    return pointer_target(p);
}

// Takes the requested mode and the given target into the settings; writes and
// announces them when that changed anything. A failed write is logged only.
void remember_choice(const StateHandle& state, EventSink& sink, ScreenMode mode,
                     const std::optional<Choice>& target, std::uint32_t pid) {
    // Filled under the lock only when something changed. The file write and the event then work on
    // this copy with the lock free, so a slow disk doesn't hold up other users of the state.
    std::optional<Settings> changed;
    {
        auto st = lock_or_recover(*state);
        Settings& s = st->settings;
        bool dirty = false;
        if (mode != ScreenMode::Keep) {
            const char* word = mode == ScreenMode::Record ? "record" : "replay";
            if (s.screen_mode != word) {
                s.screen_mode = word;
                dirty = true;
            }
        }
        // Only a target given by the caller is remembered; one picked through the setting leaves
        // the remembered one alone.
        if (target) {
            const Remembered want{*target, pid};
            if (!s.screen_last || !(*s.screen_last == want)) {
                s.screen_last = want;
                dirty = true;
            }
        }
        if (dirty) changed = clone_settings(s);
    }
    if (!changed) return;
    // The new values are already in the state, so they hold for this process and are announced
    // even if the write fails.
    if (auto saved = settings_save(*changed); !saved.ok())
        write_log_line("screen: could not save the mode, " + saved.error());
    emit_settings_changed(sink, *changed);
}

}  // namespace

Status emit_screen_recording(EventSink& sink, const json::Json& payload) {
    return emit_json_value(sink, "screen-recording", [&] { return payload; });
}

// Hands out the shared history itself; whoever touches its list must hold its own mutex, as the
// clearing below does.
ScreenRestartHistory& screen_restart_history() {
    static ScreenRestartHistory h;
    return h;
}

void clear_screen_restart_history() {
    auto& h = screen_restart_history();
    std::lock_guard<std::mutex> lk(h.mu);
    h.restarts.clear();
}

// Replaces both hooks together, so an empty set removes them: ending a session then does nothing,
// while toggling one returns an error.
void install_session_recording_hooks(SessionRecordingHooks hooks) {
    std::lock_guard<std::mutex> lk(seams().mu);
    seams().session = std::move(hooks);
}

void run_session_end(const StateHandle& state, bool capture_stopping) {
    std::function<void(const StateHandle&, bool)> end;
    {
        std::lock_guard<std::mutex> lk(seams().mu);
        end = seams().session.end;
    }
    if (end) end(state, capture_stopping);
}

Result<bool> run_session_toggle(const StateHandle& state, const SinkHandle& sink) {
    std::function<Result<bool>(const StateHandle&, const SinkHandle&)> toggle;
    {
        std::lock_guard<std::mutex> lk(seams().mu);
        toggle = seams().session.toggle;
    }
    if (!toggle) return Err("Session recording is not available here.");
    return toggle(state, sink);
}

// Works as a toggle: true means a recording started, false that a running one was stopped. In the
// second case the given target and mode are not used.
Result<bool> start_screen_recording(const StateHandle& state, const SinkHandle& sink,
                                    const std::optional<Choice>& target, ScreenMode mode) {
    std::optional<std::string> game;
    bool running = false;
    std::string target_mode;
    std::optional<Remembered> last;
    {
        auto st = lock_or_recover(*state);
        if (st->game) game = st->game->name;
        running = st->screen.has_value();
        target_mode = st->settings.screen_target_mode;
        last = st->settings.screen_last;
    }
    // Comes before the game check, so a running screen recording can be stopped from here even
    // while a game is present.
    if (running) {
        VANTLE_TRY(stop_screen_recording(state, sink, "user"));
        return false;
    }
    if (game) {
        const std::string sentence = game_sentence(*game);
        write_log_line("screen: start refused, " + sentence);
        return refuse(*sink, sentence);
    }

    const auto platform = platform::current_platform();
    auto resolved = choose_target(*platform, target, target_mode, last);
    if (!resolved.ok()) return refuse(*sink, resolved.error());
    ScreenTarget chosen = std::move(resolved).value();

    // Must come before the record flag is read below, because that flag is taken from the mode
    // stored here. The pid saved along lets a later start notice that a window number now belongs
    // to another program.
    remember_choice(state, *sink, mode, target, chosen.pid);

    // A game may have appeared, or a capture started, while the lock was free.
    {
        auto st = lock_or_recover(*state);
        if (st->game) {
            // Built while the lock still protects the game's name; the unlock then comes before
            // the refusal, which calls into the sink.
            const std::string sentence = game_sentence(st->game->name);
            st.unlock();
            return refuse(*sink, sentence);
        }
        if (st->status != StatusName::Idle) {
            st.unlock();
            return refuse(*sink, "Vantle is busy. Try again in a moment.");
        }
        // The resolver leaves this flag false; it is set here from the setting, before the target
        // is copied into the state.
        chosen.record = st->settings.screen_mode == "record";
        st->screen = chosen;
        st->user_stopped = false;
    }
    // A new recording begins with no restarts counted from an earlier one.
    clear_screen_restart_history();

    write_log_line("screen: recording " + screen_target_description(chosen) + " (" + std::to_string(chosen.width) +
                   "x" + std::to_string(chosen.height) + ", " + (chosen.record ? "until stopped" : "replay") + ")");

    if (auto started = recorder_start(state, sink); !started.ok()) {
        // The target was put in the state before the start; left there, the next request would be
        // taken for a stop.
        lock_or_recover(*state)->screen.reset();
        write_log_line("screen: start failed, " + started.error());
        return refuse(*sink, started.error());
    }

    // A display's picture leaves Vantle out only where the machine can leave it out.
    bool hide = lock_or_recover(*state)->settings.screen_hide_vantle;
    // For a window the setting is reported as it is. For a display or region it is reported as
    // true only when the platform check for that display agrees.
    if (hide && chosen.kind != ScreenTarget::Kind::Window) hide = own_app_left_out(*platform, chosen.display_id);
    announce(*sink, json::Json{{"on", true}, {"monitor", capture_target_json(chosen)}, {"hide_vantle", hide}});
    return true;
}

Status stop_screen_recording(const StateHandle& state, const SinkHandle& sink, std::string_view reason) {
    const bool game = lock_or_recover(*state)->game.has_value();
    // Without a screen target there is nothing to stop, so a repeated stop succeeds and sends no
    // second event.
    if (!lock_or_recover(*state)->screen) return Ok();

    // In record mode the session is the recording: it is saved before capture stops.
    if (!game && session_recording_on().load()) run_session_end(state, true);

    // The target is taken only now because the lock was free while the session ended. Whichever
    // caller empties the slot does the logging and the announcement.
    std::optional<ScreenTarget> taken;
    {
        auto st = lock_or_recover(*state);
        taken = std::move(st->screen);
        // A moved-from optional still holds a value, so without this reset the state would go on
        // showing a recording.
        st->screen.reset();
    }
    // Someone else ended it meanwhile and has reported it.
    if (!taken) return Ok();
    write_log_line("screen: stopped (" + std::string(reason) + ")");

    // With a game present the recorder is not stopped here; only the screen target is dropped and
    // reported.
    if (!game) VANTLE_TRY(recorder_stop(state));

    announce(*sink, json::Json{{"on", false}, {"reason", std::string(reason)}, {"monitor", capture_target_json(*taken)}});
    return Ok();
}

void screen_recording_on_start(const StateHandle& state, const SinkHandle& sink) {
    {
        auto st = lock_or_recover(*state);
        // The test for a running recording matters because the start below is a toggle and would
        // stop it. The lock is released first, since the start takes it again itself.
        if (!st->settings.screen_on_start || st->game || st->screen) return;
    }
    write_log_line("screen: starting with Vantle");
    // With no target and Keep, the target comes from the settings and nothing in them is changed.
    auto started = start_screen_recording(state, sink, std::nullopt, ScreenMode::Keep);
    if (!started.ok()) write_log_line("screen: could not start with Vantle, " + started.error());
}

namespace screen_recording_testing {
void set_capture_calls(CaptureCalls calls) {
    std::lock_guard<std::mutex> lk(seams().mu);
    seams().capture = std::move(calls);
}
}  // namespace screen_recording_testing

}  // namespace vantle::capture
