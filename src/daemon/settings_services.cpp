/*
 * Carries out what a settings save needs from capture, audio, hotkeys, streaming and the other
 * subsystems. The adapter has no fields: each call goes straight to a subsystem function or looks
 * up `services()` at that moment. That late lookup matters because the adapter is made while the
 * service set is still being built, before it can be installed. The `SettingsBefore` returned by
 * applying the settings is what the hotkey and change checks take afterwards, so applying comes
 * first.
 */
#include "daemon/settings_services.h"

#include "capture/audio_source_changes.h"
#include "capture/control.h"
#include "capture/settings_apply.h"
#include "core/services.h"
#include "detection/fix_reports.h"
#include "library/retention.h"
#include "hotkeys/shortcut.h"
#include "health/report.h"
#include "daemon/daemon.h"
#include "webcam/recorder.h"

namespace vantle {

namespace {

// Forwards to the subsystems through `services()`. Where a subsystem's interface has no
// such operation, the minimal part the save needs is done here.
class CoreSettingsServices final : public SettingsServices {
public:
    std::vector<game_fixes::GameFixReport> classify_game_or_not(const Settings& old_settings,
                                                                const Settings& new_settings) override {
        // Only the custom games and the excluded processes are compared, so a save that changes
        // neither list gives this check the same input on both sides.
        return detection::classification_changes(old_settings.custom_games, new_settings.custom_games,
                                                 old_settings.excluded_processes,
                                                 new_settings.excluded_processes);
    }
    void report_game_classification(const Settings& settings,
                                    std::vector<game_fixes::GameFixReport> reports) override {
        detection::report_game_classification(settings, std::move(reports));
    }
    Status parse_hotkey(std::string_view shortcut) override {
        // Serves as a check only: the parsed shortcut is dropped and just the error, if there is
        // one, goes back. Binding the keys is left to `register_hotkeys`.
        auto parsed = hotkeys::parse_hotkey(shortcut);
        if (!parsed.ok()) return Err(parsed.error());
        return Ok();
    }
    SettingsBefore apply_settings_to_state(const StateHandle& state,
                                           const Settings& settings) override {
        // The running recorder follows at once: buffer hold, spill folder, sound track
        // lengths, input samples and the input overlay.
        return capture::apply_settings(state, settings);
    }
    void register_hotkeys(const SinkHandle& sink, const StateHandle& state,
                          const SettingsBefore& before) override {
        // `before` is passed by address but belongs to the caller, so the pointer may be relied on
        // only for the length of this call.
        services().input->register_hotkeys(sink, state, &before);
    }
    void start_streamer_detached(const SinkHandle& sink, const StateHandle& state, bool retry_failed_chat) override {
        services().streaming->start_streamer_engine(sink, state, retry_failed_chat);
    }
    void start_local_api(const SinkHandle& sink, const StateHandle& state) override {
        services().streaming->start_local_api(sink, state);
    }
    void start_obs_client(const SinkHandle& sink, const StateHandle& state) override {
        services().streaming->start_obs_client(sink, state);
    }
    void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) override {
        services().autoclip->autoclip_set_enabled(sink, state);
    }
    void voice_start(const SinkHandle& sink, const StateHandle& state) override {
        services().input->voice_start(sink, state);
    }
    Status stop_game_capture(const SinkHandle& sink, const StateHandle& state) override {
        // The capture service takes state before sink, the reverse of this method. Nothing from
        // the stop is passed back, so the caller gets Ok each time.
        services().capture->stop_game_capture(state, sink);
        return Ok();
    }
    bool capture_config_changed(const SettingsBefore& before, const Settings& now) override {
        // The `vantle::` is required: the member has the same name and hides the free function, so
        // an unqualified call would find this method and recurse.
        return vantle::capture_config_changed(before, now);
    }
    Status restart_capture(const StateHandle& state, const SinkHandle& sink) override {
        // Unlike the audio reopen below, a failure here is handed back to the caller.
        return capture::restart_capture(state, sink);
    }
    bool audio_sources_changed(const SettingsBefore& before, const Settings& now) override {
        // Qualified for the same reason as `capture_config_changed`.
        return vantle::audio_sources_changed(before, now);
    }
    Status reopen_audio_on_settings_change(const StateHandle& state, const SinkHandle& sink) override {
        // Always succeeds: a source that cannot open is logged and warned by the new
        // audio thread, and the recording goes on.
        capture::reopen_audio_on_settings_change(state, sink);
        return Ok();
    }
    void restart_webcam(const StateHandle& state, const SinkHandle& sink) override {
        // Webcam availability is asked anew at each restart rather than remembered.
        webcam::restart_webcam(state, sink, webcam_available());
    }
    void health_settings_changed(const Settings& settings) override { apply_health_setting(settings); }
    void run_retention_sweep(const SinkHandle& sink, const StateHandle& state) override {
        // The sweep takes the sink by reference, so `sink` must not be null here.
        run_retention(*sink, state);
    }
};

}  // namespace

// Each call makes a new adapter. As it holds no state, two of them behave alike.
std::shared_ptr<SettingsServices> make_settings_services() {
    return std::make_shared<CoreSettingsServices>();
}

}  // namespace vantle
