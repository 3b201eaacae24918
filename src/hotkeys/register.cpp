/*
 * Turns the shortcut texts of the settings into bound hotkey slots and supplies the code those
 * slots run when pressed. register_hotkeys copies the settings, then a bind helper for each kind
 * of slot compares them with the earlier ones, unbinds what changed and binds the new text with a
 * closure from action_for. A press runs that closure, which looks up the installed action, and for
 * saves the current length, at that moment. The same pass stores the live microphone, push-to-talk
 * and passthrough values, changed or not.
 */
#include "hotkeys/register.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "audio/mic_chain.h"
#include "audio/mic_input.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/recording_session.h"
#include "hotkeys/slots.h"
#include "hotkeys/tap.h"
#include "library/bookmarks.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "voice/install.h"
#include "voice/listener.h"

namespace vantle::hotkeys {

namespace {

std::mutex g_actions_mu;
HotkeyActions g_actions;

// Returns a copy, so callers run an action after the lock is released and a slow one does not hold
// up install_hotkey_actions.
HotkeyActions actions() {
    std::lock_guard lk(g_actions_mu);
    return g_actions;
}

// The marker key's text last bound (trimmed); `set` false until the first
// registration, which then has nothing to unbind.
struct MarkerRecord {
    std::mutex mu;
    bool set = false;
    std::optional<std::string> text;
};
MarkerRecord& marker_record() {
    static MarkerRecord r;
    return r;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// A text slot handled the plain way: unbind; bind when not blank; report a failure.
struct TextSlot {
    std::size_t slot;
    const char* kind;
    std::string Settings::*text;
    std::string SettingsBefore::*before;
};

// Works out the length at press time, so a changed length counts without binding the key again.
// The state lock ends with the inner block because the save gets the same state handle and may
// need to lock it.
void save_action(std::size_t slot, const SinkHandle& sink, const StateHandle& state) {
    std::optional<std::uint32_t> seconds;
    {
        auto st = lock_or_recover(*state);
        seconds = save_length_for_slot(slot, st->settings, session_recording_on().load());
    }
    if (auto save = actions().save) save(sink, state, seconds);
}

// Each closure keeps its own copies of the handles, since it runs later on a detached thread, when
// the caller's references may be gone.
HotkeyAction action_for(std::size_t slot, const SinkHandle& sink, const StateHandle& state) {
    switch (slot) {
        case SLOT_CLIP:
        case SLOT_SECONDARY:
        case SLOT_THIRD:
        case SLOT_FOURTH:
            return [slot, sink, state] { save_action(slot, sink, state); };
        case SLOT_SCREENSHOT:
            return [sink, state] {
                if (auto f = actions().screenshot) f(sink, state);
            };
        case SLOT_MIC_MUTE:
            return [sink, state] { mic_mute_action(sink, state); };
        case SLOT_MARKER:
            return [sink] {
                auto f = actions().streamer_marker;
                if (!f) return;
                if (auto marked = f(3); !marked.ok()) (void)sink->emit("clip-save-failed", json::Json(marked.error()));
            };
        case SLOT_BOOKMARK:
            return [sink, state] { bookmark_action(sink, state); };
        case SLOT_SESSION:
            return [sink, state] {
                auto f = actions().session_toggle;
                if (!f) return;
                if (auto toggled = f(state, sink); !toggled.ok()) {
                    (void)sink->emit("session-recording", json::Json{{"error", toggled.error()}, {"on", false}});
                    sink->overlay_show();
                }
            };
        case SLOT_SCREEN:
            return [sink, state] {
                if (auto f = actions().screen_recording) f(state, sink);
            };
        default:
            return [] {};
    }
}

// The old binding goes before the new text is tried, so a blank text or one that does not parse
// leaves the slot unbound. Unlike the save and screenshot keys, there is no return to the previous
// shortcut.
void bind_text_slot(const TextSlot& row, const Settings& now, const SettingsBefore* previous, const SinkHandle& sink,
                    const StateHandle& state) {
    const std::string& text = now.*row.text;
    if (previous && previous->*row.before == text) return;
    unregister_hotkey_slot(row.slot);
    if (blank(text)) return;
    if (auto bound = register_hotkey_slot(row.slot, text, action_for(row.slot, sink, state)); !bound.ok())
        emit_hotkey_registration_failed(*sink, row.kind, text, bound.error());
}

// A new text that fails brings the previous shortcut back, so a typing mistake does not take the
// save key away. Changing F8 to F25, for example, fails to parse, binds F8 again and still reports
// the failure for F25. At start-up there is no previous text and the slot stays unbound.
void bind_save_key(const Settings& now, const SettingsBefore* previous, const SinkHandle& sink,
                   const StateHandle& state) {
    if (previous && previous->hotkey == now.hotkey) return;
    unregister_hotkey_slot(SLOT_CLIP);
    if (blank(now.hotkey)) {
        write_log_line("hotkeys: the save key is not set");
        return;
    }
    auto bound = register_hotkey_slot(SLOT_CLIP, now.hotkey, action_for(SLOT_CLIP, sink, state));
    if (bound.ok()) return;
    if (previous && !blank(previous->hotkey))
        (void)register_hotkey_slot(SLOT_CLIP, previous->hotkey, action_for(SLOT_CLIP, sink, state));
    emit_hotkey_registration_failed(*sink, "clip", now.hotkey, bound.error());
}

void bind_screenshot_key(const Settings& now, const SettingsBefore* previous, const SinkHandle& sink,
                         const StateHandle& state) {
    if (previous && previous->screenshot_hotkey == now.screenshot_hotkey &&
        previous->screenshot_enabled == now.screenshot_enabled)
        return;
    unregister_hotkey_slot(SLOT_SCREENSHOT);
    if (!now.screenshot_enabled || blank(now.screenshot_hotkey)) return;
    auto bound = register_hotkey_slot(SLOT_SCREENSHOT, now.screenshot_hotkey, action_for(SLOT_SCREENSHOT, sink, state));
    if (bound.ok()) return;
    // The old shortcut returns only if it was in force before; with the switch off it had no
    // effect and must not gain one here.
    if (previous && previous->screenshot_enabled && !blank(previous->screenshot_hotkey))
        (void)register_hotkey_slot(SLOT_SCREENSHOT, previous->screenshot_hotkey,
                                   action_for(SLOT_SCREENSHOT, sink, state));
    emit_hotkey_registration_failed(*sink, "screenshot", now.screenshot_hotkey, bound.error());
}

void apply_live_mic_values(const Settings& now, const SinkHandle& sink) {
    auto& live = audio::mic_live_config();
    live.mono.store(now.microphone_mono);
    // The exchange yields the switch's old value, so a change shows without the previous settings.
    // A flip either way resets the noise suppressor; only switching it on can raise the warning
    // below.
    const bool was_on = live.noise_suppression.exchange(now.microphone_noise_suppression);
    live.gain_db.store(now.microphone_gain_db);
    if (was_on != now.microphone_noise_suppression) audio::recording_mic_chain().reset_noise_suppressor();
    live.gate_db.store(now.microphone_gate_db);
    live.noise_gate.store(now.microphone_noise_gate);
    live.limiter.store(now.microphone_limiter);
    const std::uint32_t rate = live.sample_rate.load();
    if (now.microphone_noise_suppression && !was_on && rate != 0 && rate != audio::NOISE_SUPPRESSION_RATE)
        (void)sink->emit("audio-warning", json::Json(audio::noise_suppression_rate_warning(rate)));
}

// Compares with its own record, because the wanted text also depends on the switch: streamer mode
// off counts as no text and unbinds the key. The text is recorded even when binding fails, so
// saving the same settings again neither retries nor reports it twice.
void bind_marker_key(const Settings& now, const SinkHandle& sink, const StateHandle& state) {
    std::optional<std::string> wanted;
    if (now.streamer_mode_enabled && !blank(now.streamer_marker_hotkey))
        wanted = std::string(text::trim(now.streamer_marker_hotkey));
    Status bound = Ok();
    {
        auto& rec = marker_record();
        // Held across unbind and bind, so that two registrations at once cannot leave the record
        // and the slot with different texts. The failure event waits until it is released.
        std::lock_guard lk(rec.mu);
        if (rec.set && rec.text == wanted) return;
        const bool had_text = rec.text.has_value();
        rec.set = true;
        rec.text = wanted;
        if (had_text) unregister_hotkey_slot(SLOT_MARKER);
        if (wanted) bound = register_hotkey_slot(SLOT_MARKER, *wanted, action_for(SLOT_MARKER, sink, state));
    }
    if (!bound.ok()) emit_hotkey_registration_failed(*sink, "marker", *wanted, bound.error());
}

void bind_push_to_talk_key(const Settings& now, const SettingsBefore* previous) {
    if (previous && previous->push_to_talk_enabled == now.push_to_talk_enabled &&
        previous->push_to_talk_key == now.push_to_talk_key)
        return;
    unregister_hotkey_slot(SLOT_PUSH_TO_TALK);
    if (!now.push_to_talk_enabled || blank(now.push_to_talk_key)) return;
    // The action is empty because push-to-talk works through the held state of its key, not
    // through a fired action. A failure goes to standard error only, without an event.
    if (auto bound = register_hotkey_slot(SLOT_PUSH_TO_TALK, now.push_to_talk_key, [] {}); !bound.ok())
        write_stderr_line(fmt::format("[vantle] push-to-talk bind '{}' failed: {} (mic will record continuously)",
                                      now.push_to_talk_key, bound.error()));
}

}  // namespace

void install_hotkey_actions(HotkeyActions a) {
    std::lock_guard lk(g_actions_mu);
    g_actions = std::move(a);
}

void emit_hotkey_registration_failed(EventSink& sink, std::string_view kind, std::string_view text,
                                     std::string_view message) {
    write_stderr_line(fmt::format("[vantle] {} hotkey '{}' failed: {}", kind, text, message));
    (void)sink.emit("hotkey-registration-failed", json::Json{{"hotkey", std::string(text)},
                                                              {"kind", std::string(kind)},
                                                              {"message", std::string(message)}});
}

// With buffer_seconds 30, long_buffer_minutes 10 and no length of its own, a slot other than the
// clip slot gets 600 seconds, or 7200 during session recording. Every slot that is not clip,
// secondary or third is read as the fourth, so pass save slots only.
std::optional<std::uint32_t> save_length_for_slot(std::size_t slot, const Settings& s, bool session_recording) {
    if (slot == SLOT_CLIP) {
        if (s.hotkey_seconds == 0) return std::nullopt;
        return s.hotkey_seconds;
    }
    const std::uint32_t own = slot == SLOT_SECONDARY ? s.secondary_hotkey_seconds
                              : slot == SLOT_THIRD   ? s.third_hotkey_seconds
                                                     : s.fourth_hotkey_seconds;
    if (own != 0) return own;
    if (s.long_buffer_minutes == 0) return std::nullopt;
    if (session_recording) return std::max<std::uint32_t>(s.buffer_seconds, 7200);
    // Multiplied in 64 bits because from 71582789 minutes on the product no longer fits in 32; it
    // is then capped at 4294967295 instead of wrapping round to a short length.
    const std::uint64_t long_seconds = std::uint64_t{s.long_buffer_minutes} * 60;
    const std::uint32_t capped = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(long_seconds, std::numeric_limits<std::uint32_t>::max()));
    return std::max(s.buffer_seconds, capped);
}

void bookmark_action(const SinkHandle& sink, const StateHandle& state) {
    {
        // The check has its own block so that the queue, the log and the event run without the
        // state lock. A press while idle marks nothing.
        auto st = lock_or_recover(*state);
        if (st->status == StatusName::Idle) return;
    }
    const std::size_t count = marker_queue_push(now_mono());
    write_log_line(fmt::format("bookmark: marked a moment ({} waiting for a save)", count));
    (void)sink->emit("moment-marked", json::Json(count));
    sink->overlay_show();
}

void mic_mute_action(const SinkHandle& sink, const StateHandle& state) {
    bool was = mic_muted().load();
    // Flips the flag atomically, so two presses at once cancel out instead of both writing the
    // same value. A failed exchange reloads the current value into was, which after the loop holds
    // the state before this flip.
    while (!mic_muted().compare_exchange_weak(was, !was)) {
    }
    const bool muted = !was;
    bool mic_on = false;
    {
        auto st = lock_or_recover(*state);
        mic_on = st->settings.microphone_enabled;
    }
    (void)sink->emit("mic-mute-changed", json::Json{{"mic_on", mic_on}, {"muted", muted}});
}

void register_hotkeys(const SinkHandle& sink, const StateHandle& state, const SettingsBefore* previous) {
    // The helpers work on this copy; otherwise they would bind keys, start listeners and emit
    // events under the state lock.
    Settings now;
    {
        auto st = lock_or_recover(*state);
        now = st->settings;
    }
    static constexpr std::array<TextSlot, 6> kPlainSlots = {{
        {SLOT_SECONDARY, "secondary", &Settings::secondary_hotkey, &SettingsBefore::secondary_hotkey},
        {SLOT_THIRD, "third", &Settings::third_hotkey, &SettingsBefore::third_hotkey},
        {SLOT_FOURTH, "fourth", &Settings::fourth_hotkey, &SettingsBefore::fourth_hotkey},
        {SLOT_BOOKMARK, "bookmark", &Settings::bookmark_hotkey, &SettingsBefore::bookmark_hotkey},
        {SLOT_SESSION, "session", &Settings::session_hotkey, &SettingsBefore::session_hotkey},
        {SLOT_SCREEN, "screen", &Settings::screen_hotkey, &SettingsBefore::screen_hotkey},
    }};
    static constexpr TextSlot kMuteSlot{SLOT_MIC_MUTE, "mic mute", &Settings::mic_mute_hotkey,
                                        &SettingsBefore::mic_mute_hotkey};

    bind_save_key(now, previous, sink, state);
    for (const auto& row : kPlainSlots) bind_text_slot(row, now, previous, sink, state);
    bind_screenshot_key(now, previous, sink, state);
    apply_live_mic_values(now, sink);
    bind_text_slot(kMuteSlot, now, previous, sink, state);
    bind_marker_key(now, sink, state);
    audio::mic_live_config().push_to_talk.store(now.push_to_talk_enabled);
    live_hotkey_passthrough().store(now.hotkey_passthrough);
    hotkey_supervisor_refresh();
    bind_push_to_talk_key(now, previous);
}

void HotkeyInputService::register_hotkeys(const SinkHandle& sink, const StateHandle& state,
                                          const SettingsBefore* previous) {
    // The namespace prefix is needed: the bare name would find this member function first and call
    // itself without end. The voice calls below need theirs for the same reason.
    hotkeys::register_hotkeys(sink, state, previous);
}

void HotkeyInputService::voice_start(const SinkHandle& sink, const StateHandle& state) {
    voice::voice_start(sink, state);
}
std::optional<std::filesystem::path> HotkeyInputService::voice_dir() { return voice::voice_dir(); }
bool HotkeyInputService::voice_install_complete(const std::filesystem::path& dir) {
    return voice::voice_install_complete(dir);
}
void HotkeyInputService::voice_spawn_listener() { voice::voice_spawn_listener(); }
void HotkeyInputService::voice_listener_stop() { voice::voice_listener_stop(); }

}  // namespace vantle::hotkeys
