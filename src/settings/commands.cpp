/*
 * Serves the commands that read and save settings and those around the hotkey helper. A save
 * merges the sent keys into a copy of the record in force, checks the result, writes it to disk
 * and only then swaps it into the shared state. The swap returns the old values, and the later
 * steps use them to decide what to restart. Subsystems are reached through one shared
 * SettingsServices object, which has to be set before a save can succeed. The state lock is taken
 * for short stretches, so a save does not hold it from start to end.
 */
#include "settings/commands.h"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "core/args.h"
#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/log.h"
#include "settings/notice.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle {

using json::Json;

namespace {

// The shortcut settings `save_settings` checks, in this order, with the names the
// refusal gives them.
struct HotkeyRow {
    std::string_view key;
    // A pointer to member lets one loop read each shortcut out of whichever record it is given.
    std::string Settings::*field;
    std::string_view label;
};
const std::array<HotkeyRow, 11> kHotkeyRows = {{
    {"hotkey", &Settings::hotkey, "save key"},
    {"secondary_hotkey", &Settings::secondary_hotkey, "second save key"},
    {"third_hotkey", &Settings::third_hotkey, "third save key"},
    {"fourth_hotkey", &Settings::fourth_hotkey, "fourth save key"},
    {"bookmark_hotkey", &Settings::bookmark_hotkey, "mark-a-moment key"},
    {"session_hotkey", &Settings::session_hotkey, "session key"},
    {"screen_hotkey", &Settings::screen_hotkey, "record screen key"},
    {"screenshot_hotkey", &Settings::screenshot_hotkey, "screenshot key"},
    {"mic_mute_hotkey", &Settings::mic_mute_hotkey, "mic mute key"},
    {"push_to_talk_key", &Settings::push_to_talk_key, "push-to-talk key"},
    {"streamer_marker_hotkey", &Settings::streamer_marker_hotkey, "marker key"},
}};

// The comparison is exact, so the word must already be in lower case.
bool is_modifier_word(std::string_view w) {
    static constexpr std::array<std::string_view, 13> kWords = {
        "ctrl",    "control", "alt",   "opt", "option",    "shift",           "cmd",
        "command", "meta",    "super", "win", "cmdorctrl", "commandorcontrol"};
    for (auto m : kWords)
        if (m == w) return true;
    return false;
}

// Guards only the pointer below. Callers get their own shared_ptr copy, so services being replaced
// live on until the last running command drops them.
std::mutex g_settings_services_mu;
std::shared_ptr<SettingsServices> g_settings_services;

// Absent and zero both mean no limit, so both become nullopt and the comparisons see a single
// form.
std::optional<std::uint32_t> set_count(std::optional<std::uint32_t> v) {
    return v && *v != 0 ? v : std::nullopt;
}

// Returns a copy, so the caller can work on it after the lock is released.
Settings settings_in_force(const StateHandle& state) {
    auto st = lock_or_recover(*state);
    return clone_settings(st->settings);
}

// The record in force with the sent keys replacing theirs whole (keys come in sorted
// order, so the first unknown one is named), read and repaired as a file would be.
Result<Settings> merged_record(const Settings& current, const Json& incoming) {
    // Starting from the full current record keeps unsent keys as they are: a request with only
    // "hotkey" changes only that.
    VANTLE_ASSIGN_OR_RETURN(Json merged, settings_to_value(current));
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        auto slot = merged.find(it.key());
        if (slot == merged.end()) return Err("unknown setting: " + it.key());
        *slot = it.value();
    }
    auto read = settings_from_value(merged);
    // A value of the wrong kind passes the key check above and is refused here, before anything is
    // stored.
    if (!read.ok()) return Err("invalid settings: " + read.error());
    Settings next = std::move(read).value();
    // Runs before the shortcut checks and the write, so what is checked is also what is saved.
    settings_normalise(next);
    return next;
}

// Newly classified programs are reported even when a later check refuses the save.
void report_newly_classified(SettingsServices& svc, const StateHandle& state, const Settings& next) {
    // The lock stays held through the report too. `st->settings` is still the old record here,
    // since the swap comes later in the save.
    auto st = lock_or_recover(*state);
    auto newly = svc.classify_game_or_not(st->settings, next);
    if (!newly.empty()) svc.report_game_classification(next, std::move(newly));
}

// Only the shortcuts the request sent are checked: one already stored stays usable.
Status check_sent_shortcuts(SettingsServices& svc, const Json& incoming, const Settings& next) {
    for (const auto& row : kHotkeyRows) {
        if (!incoming.contains(row.key)) continue;
        // Read from the merged record rather than the request, so the normalised text is what gets
        // judged.
        const std::string& value = next.*row.field;
        // A blank shortcut is accepted without parsing, which lets a user clear one.
        if (text::trim(value).empty()) continue;
        if (auto parsed = svc.parse_hotkey(value); !parsed.ok())
            return Err(
                fmt::format("The {} ({}) cannot be used: {}", row.label, value, parsed.error()));
    }
    return Ok();
}

// The copies of settings that other threads read without the state lock.
void set_process_copies(SettingsServices& svc, const Settings& s) {
    svc.health_settings_changed(s);
    auto& m = event_mirrors();
    m.clip_name_context.store(s.clip_name_context);
    // Capped at 100 for the readers of this copy: 250 would be stored as 100.
    m.sound_volume.store(std::min<std::uint32_t>(s.sound_volume, 100));
    m.sound_game_session.store(s.sound_game_session);
}

// Everything that reads settings decides again whether it runs.
void restart_settings_readers(SettingsServices& svc, const CommandContext& ctx, const Json& incoming,
                              const SettingsBefore& before) {
    svc.register_hotkeys(ctx.sink, ctx.state, before);
    // The flag says whether the request carried the channel key at all, even with an unchanged
    // value.
    svc.start_streamer_detached(ctx.sink, ctx.state, incoming.contains("streamer_twitch_channel"));
    svc.start_local_api(ctx.sink, ctx.state);
    svc.start_obs_client(ctx.sink, ctx.state);
    svc.autoclip_set_enabled(ctx.sink, ctx.state);
    svc.voice_start(ctx.sink, ctx.state);
}

bool webcam_changed(const SettingsBefore& before, const Settings& now) {
    return before.webcam_enabled != now.webcam_enabled ||
           before.webcam_device != now.webcam_device || before.webcam_quality != now.webcam_quality;
}

// What a running recorder could not follow: the step's words and the error.
using ApplyFailure = std::optional<std::pair<std::string_view, std::string>>;

// Capture, audio and camera follow the change: capture stops when game detection was
// turned off, restarts when its configuration changed, and otherwise the sound sources
// and the camera reopen where theirs changed. A failed capture restart is only logged.
ApplyFailure follow_in_recorder(SettingsServices& svc, const CommandContext& ctx,
                                const SettingsBefore& before, const Settings& next) {
    // Only the switch from on to off stops capture. This branch comes first, so a configuration
    // change in the same save cannot restart it.
    if (before.game_detection_enabled && !next.game_detection_enabled) {
        write_log_line("capture: stopped, game detection turned off");
        if (auto r = svc.stop_game_capture(ctx.sink, ctx.state); !r.ok())
            return std::make_pair(std::string_view("stopping capture"), r.error());
    } else if (svc.capture_config_changed(before, next) && before.capturing &&
               next.game_detection_enabled) {
        // On this path the separate audio and camera steps below are skipped.
        if (auto r = svc.restart_capture(ctx.state, ctx.sink); !r.ok())
            write_log_line("vantled: capture restart after settings change failed: " + r.error());
    } else if (before.capturing) {
        ApplyFailure failure;
        // An audio failure is kept rather than returned at once, so the camera still gets its
        // restart.
        if (svc.audio_sources_changed(before, next)) {
            if (auto r = svc.reopen_audio_on_settings_change(ctx.state, ctx.sink); !r.ok())
                failure.emplace("reopening the audio", r.error());
        }
        if (webcam_changed(before, next)) svc.restart_webcam(ctx.state, ctx.sink);
        return failure;
    }
    return std::nullopt;
}

// A part of the daemon could not follow settings that are already saved and in force:
// the UI hears of it, but its settings stay the ones on disk and in memory.
void report_apply_failure(EventSink& sink, std::string_view what, const std::string& error) {
    write_log_line(fmt::format("settings: saved and in force, but {} failed: {}", what, error));
    (void)sink.emit("settings-apply-failed", Json{{"error", error}, {"step", std::string(what)}});
}

// A stricter retention is applied at once, on a thread of its own that nobody waits for.
void start_retention_sweep(const std::shared_ptr<SettingsServices>& svc, const CommandContext& ctx) {
    // The lambda holds its own copies of the services, sink and state, so the sweep can outlast
    // the command that started it.
    auto t = spawn_named_thread("vantle-retention", [svc, sink = ctx.sink, state = ctx.state] {
        svc->run_retention_sweep(sink, state);
    });
    if (t.ok())
        t->detach();
    else
        write_log_line("settings: could not start the retention sweep: " + t.error());
}

}  // namespace

// Null until services have been set; callers must check.
std::shared_ptr<SettingsServices> settings_services() {
    std::lock_guard<std::mutex> lk(g_settings_services_mu);
    return g_settings_services;
}

void set_settings_services(std::shared_ptr<SettingsServices> s) {
    std::lock_guard<std::mutex> lk(g_settings_services_mu);
    g_settings_services = std::move(s);
}

// Checks the shape of a shortcut: exactly one part that is not a modifier, with any number of
// modifiers in any order. "Ctrl+Shift+F8" passes, "Ctrl+Alt" has no main key and "A+B" has two.
// The main key's name is not looked up, so an unknown name passes here.
Status parse_hotkey_minimal(std::string_view shortcut) {
    const std::string whole(shortcut);
    if (shortcut.size() > 128)
        return Err(fmt::format("shortcut too long ({} chars; max 128)", shortcut.size()));
    // Unsigned, because the bytes of non-ASCII characters could be negative as plain char and
    // would then count as control characters.
    for (unsigned char c : shortcut)
        if (c < 0x20 || c == 0x7F) return Err("shortcut contains control characters");
    std::vector<std::string_view> parts;
    for (std::string_view p : text::split(shortcut, '+')) {
        // Only valid UTF-8 is trimmed; other parts are kept byte for byte.
        p = text::is_valid_utf8(p) ? text::trim(p) : p;
        // Empty parts are dropped, so "Ctrl++F8" reads like "Ctrl+F8", and a lone "+" ends up as
        // an empty shortcut.
        if (!p.empty()) parts.push_back(p);
    }
    if (parts.empty()) return Err("empty shortcut: '" + whole + "'");
    bool main_key = false;
    for (std::string_view p : parts) {
        if (is_modifier_word(text::ascii_lower(p))) continue;
        if (main_key) return Err("more than one main key in '" + whole + "'");
        main_key = true;
    }
    if (!main_key) return Err("no main key in '" + whole + "'");
    return Ok();
}

// True when any limit got stricter. For days and disk use, 30 to 7 is stricter, and so is 0 to 30,
// because 0 means no limit; 30 to 0 is looser.
bool retention_tightened(const RetentionSnapshot& before, const Settings& now) {
    const auto days_new = set_count(now.retention_days);
    const auto days_old = set_count(before.retention_days);
    if (days_new && (!days_old || *days_new < *days_old)) return true;
    const auto disk_new = set_count(now.max_disk_usage_gb);
    const auto disk_old = set_count(before.max_disk_usage_gb);
    if (disk_new && (!disk_old || *disk_new < *disk_old)) return true;
    // Compared as plain numbers, without the zero rule above: going from 7 to 0 counts as
    // stricter.
    return now.recycle_days < before.recycle_days;
}

Result<json::Json> cmd_get_settings(const json::Json&, CommandContext& ctx) {
    return settings_to_value(settings_in_force(ctx.state));
}

// The record is checked, written, put into force and announced; what follows the
// change after it is in force can fail without undoing it.
Result<json::Json> cmd_save_settings(const json::Json& request, CommandContext& ctx) {
    const Json& incoming = arg_value(request, "settings");
    if (!incoming.is_object()) return Err("save_settings needs a settings object");
    // Held for the whole command, so the services stay alive even if they are replaced meanwhile.
    const auto svc = settings_services();
    if (!svc) return Err("vantled: settings cannot be saved before start-up wired the subsystems");

    const Settings current = settings_in_force(ctx.state);
    // Kept apart because SettingsBefore carries no retention fields.
    const RetentionSnapshot retention{current.retention_days, current.max_disk_usage_gb,
                                      current.recycle_days};
    VANTLE_ASSIGN_OR_RETURN(const Settings next, merged_record(current, incoming));
    report_newly_classified(*svc, ctx.state, next);
    VANTLE_TRY(check_sent_shortcuts(*svc, incoming, next));
    // The write comes before the swap: if it fails, the command ends with the old record still in
    // force.
    if (auto saved = settings_save(next); !saved.ok()) return Err(saved.error());

    const SettingsBefore before = svc->apply_settings_to_state(ctx.state, next);
    set_process_copies(*svc, next);
    restart_settings_readers(*svc, ctx, incoming, before);
    const ApplyFailure failure = follow_in_recorder(*svc, ctx, before, next);

    // Sent before any failure report, so listeners have the new record when they hear that a step
    // failed.
    emit_settings_changed(*ctx.sink, next);
    if (failure) report_apply_failure(*ctx.sink, failure->first, failure->second);
    if (retention_tightened(retention, next)) start_retention_sweep(svc, ctx);
    // Returns the whole merged and normalised record, which can differ from what was sent.
    return settings_to_value(next);
}

// Succeeds only when the flag is off and stays off. Otherwise the request is written and then
// refused with an error.
Status apply_always_allow_hotkey_helper(const StateHandle& state, bool enabled) {
    if (test_recorder_root()) return Err("A test recorder does not use the elevated helper.");
    // Changes memory under the lock but writes to disk from a copy after releasing it, so other
    // threads do not wait for the file.
    auto store = [&](bool value) -> Status {
        Settings copy;
        {
            auto st = lock_or_recover(*state);
            st->settings.always_allow_hotkey_helper = value;
            copy = clone_settings(st->settings);
        }
        return settings_save(copy);
    };
    bool stored;
    {
        auto st = lock_or_recover(*state);
        stored = st->settings.always_allow_hotkey_helper;
    }
    if (!enabled && !stored) return Ok();
    VANTLE_TRY(store(enabled));
    // Takes the flag back to false in memory and on disk, so the refusal below does not leave it
    // switched on.
    if (enabled) VANTLE_TRY(store(false));
    return Err("elevated one-shot is Windows-only");
}

Result<json::Json> set_always_allow_hotkey_helper_body(const json::Json& request,
                                                       const StateHandle& state) {
    // A request without "enable" counts as false.
    const bool enable = arg_flag(request, "enable", false);
    VANTLE_TRY(apply_always_allow_hotkey_helper(state, enable));
    return Json{{"enabled", enable}};
}

Result<json::Json> repair_hotkey_helper_body(const StateHandle& state) {
    bool stored;
    {
        auto st = lock_or_recover(*state);
        stored = st->settings.always_allow_hotkey_helper;
    }
    // Passes the stored flag back in: when off, this succeeds and changes nothing; when on, the
    // flag is cleared and the caller gets the error.
    VANTLE_TRY(apply_always_allow_hotkey_helper(state, stored));
    return Json{{"status", "off"}};
}

Result<json::Json> hotkey_helper_trust_body(const StateHandle& state) {
    if (!test_recorder_root()) (void)lock_or_recover(*state);
    return Json{{"status", "off"}};
}

namespace settings {

// The helper commands go through `state_worker`, which hands them only the state, while the other
// two take the full command context; saving needs its event sink.
void register_commands(CommandTable& table) {
    table.add_level1("hotkey_helper_trust", state_worker([](const Json&, const StateHandle& st) {
                         return hotkey_helper_trust_body(st);
                     }));
    table.add_level1("repair_hotkey_helper", state_worker([](const Json&, const StateHandle& st) {
                         return repair_hotkey_helper_body(st);
                     }));
    table.add_level1("set_always_allow_hotkey_helper", state_worker(&set_always_allow_hotkey_helper_body));
    table.add_level2("get_settings", &cmd_get_settings);
    table.add_level2("save_settings", &cmd_save_settings);
}

}  // namespace settings

}  // namespace vantle
