// The settings commands: `get_settings` and `save_settings` (level 2, inline on the
// main thread), and the three hotkey-helper commands (level 1), which only store and
// read back the helper's permission in the record.
//
// `save_settings` is the one road by which the UI changes settings: check, write the
// file, put the record into force, restart what reads it, announce it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_table.h"
#include "game_fixes/reports.h"
#include "json/reader.h"
#include "settings/apply.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle {

// What `save_settings` asks of the other subsystems, in one place so that a test can
// watch the order of the calls. Those subsystems live above settings/, so the daemon
// hands the implementation in at start-up (`set_settings_services`).
class SettingsServices {
public:
    virtual ~SettingsServices() = default;

    // Game detection: the corrections the new lists add (programs newly named a game or
    // not a game); and their report.
    virtual std::vector<game_fixes::GameFixReport> classify_game_or_not(const Settings& old_settings,
                                                                        const Settings& new_settings) = 0;
    virtual void report_game_classification(const Settings& new_settings,
                                            std::vector<game_fixes::GameFixReport> reports) = 0;
    // Hotkeys: the shortcut parser's verdict (its error text is shown to the user).
    virtual Status parse_hotkey(std::string_view shortcut) = 0;
    // Capture: puts the record into force in the state, handing back the old values.
    virtual SettingsBefore apply_settings_to_state(const StateHandle& state,
                                                   const Settings& settings) = 0;
    // Restarts, each deciding from the record in force whether it runs.
    virtual void register_hotkeys(const SinkHandle& sink, const StateHandle& state,
                                  const SettingsBefore& before) = 0;
    virtual void start_streamer_detached(const SinkHandle& sink, const StateHandle& state,
                                         bool channel_sent) = 0;
    virtual void start_local_api(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual void start_obs_client(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual void voice_start(const SinkHandle& sink, const StateHandle& state) = 0;
    // Capture and audio.
    virtual Status stop_game_capture(const SinkHandle& sink, const StateHandle& state) = 0;
    virtual bool capture_config_changed(const SettingsBefore& before, const Settings& now) = 0;
    virtual Status restart_capture(const StateHandle& state, const SinkHandle& sink) = 0;
    virtual bool audio_sources_changed(const SettingsBefore& before, const Settings& now) = 0;
    virtual Status reopen_audio_on_settings_change(const StateHandle& state,
                                                   const SinkHandle& sink) = 0;
    virtual void restart_webcam(const StateHandle& state, const SinkHandle& sink) = 0;
    // Health and first steps: the copies of their settings they read without the lock.
    virtual void health_settings_changed(const Settings& settings) = 0;
    // Clip library: the retention sweep (run on a thread of its own by the caller).
    virtual void run_retention_sweep(const SinkHandle& sink, const StateHandle& state) = 0;
};

// The process-wide implementation: the one the daemon installed at start-up, or a
// test's (null before either).
std::shared_ptr<SettingsServices> settings_services();
void set_settings_services(std::shared_ptr<SettingsServices> s);

// The shortcut check used until the hotkey subsystem brings its parser: the length,
// control-character, empty, one-main-key and no-main-key rules, with their texts.
Status parse_hotkey_minimal(std::string_view shortcut);

// The retention values of the record in force before a change.
struct RetentionSnapshot {
    std::optional<std::uint32_t> retention_days;
    std::optional<std::uint32_t> max_disk_usage_gb;
    std::uint32_t recycle_days = 0;
};
// A stricter retention (0 counts as unset): a new or lower age limit, else a new or
// lower disk budget, else fewer recycle-bin days.
bool retention_tightened(const RetentionSnapshot& before, const Settings& now);

// Level-2 handlers.
Result<json::Json> cmd_get_settings(const json::Json& request, CommandContext& ctx);
Result<json::Json> cmd_save_settings(const json::Json& request, CommandContext& ctx);

// Stores the Windows-only hotkey-helper permission: enabling never sticks, and every
// road that reaches the helper ends in "elevated one-shot is Windows-only".
Status apply_always_allow_hotkey_helper(const StateHandle& state, bool enabled);
// Bodies of the level-1 commands (run on their workers): the reply data or the error.
Result<json::Json> set_always_allow_hotkey_helper_body(const json::Json& request,
                                                       const StateHandle& state);
Result<json::Json> repair_hotkey_helper_body(const StateHandle& state);
Result<json::Json> hotkey_helper_trust_body(const StateHandle& state);

namespace settings {
void register_commands(CommandTable& table);
}

}  // namespace vantle
