/*
 * Takes a snapshot of the settings and recorder values that a save is about to replace, and later
 * compares it with the new record. Two yes-or-no answers come out of the comparison: whether the
 * video configuration differs, and whether the sound sources do. Both functions only read their
 * arguments, so they need no lock.
 */
#include "settings/apply.h"

namespace vantle {

// `capturing` and `game_exe` are passed in because the settings record does not hold them.
SettingsBefore settings_before_of(const Settings& s, bool capturing,
                                  std::optional<std::string> game_exe) {
    SettingsBefore b;
    b.game_detection_enabled = s.game_detection_enabled;
    b.hotkey = s.hotkey;
    b.secondary_hotkey = s.secondary_hotkey;
    b.third_hotkey = s.third_hotkey;
    b.fourth_hotkey = s.fourth_hotkey;
    b.bookmark_hotkey = s.bookmark_hotkey;
    b.session_hotkey = s.session_hotkey;
    b.screen_hotkey = s.screen_hotkey;
    b.mic_mute_hotkey = s.mic_mute_hotkey;
    b.screenshot_enabled = s.screenshot_enabled;
    b.screenshot_hotkey = s.screenshot_hotkey;
    b.fps = s.fps;
    b.quality = s.quality;
    b.max_resolution_height = s.max_resolution_height;
    b.game_recording = s.game_recording;
    b.game_exe = std::move(game_exe);
    b.desktop_audio_enabled = s.desktop_audio_enabled;
    b.game_audio_enabled = s.game_audio_enabled;
    b.microphone_enabled = s.microphone_enabled;
    b.microphone_device = s.microphone_device;
    b.webcam_enabled = s.webcam_enabled;
    b.webcam_device = s.webcam_device;
    b.webcam_quality = s.webcam_quality;
    b.capturing = capturing;
    b.custom_bitrate_kbps = s.custom_bitrate_kbps;
    b.push_to_talk_enabled = s.push_to_talk_enabled;
    b.push_to_talk_key = s.push_to_talk_key;
    return b;
}

bool capture_config_changed(const SettingsBefore& before, const Settings& now) {
    // No game in force becomes an empty executable name. Both sides are resolved for this same
    // name, so only a settings change can make them differ.
    const std::string exe = before.game_exe.value_or(std::string());
    const VideoParams a =
        video_params_for_game(VideoParams{before.quality, before.fps, before.max_resolution_height,
                                          before.custom_bitrate_kbps},
                              before.game_recording, exe);
    const VideoParams b = video_params_for_game(now, exe);
    if (a.fps != b.fps || a.quality != b.quality ||
        a.max_resolution_height != b.max_resolution_height)
        return true;
    // Both qualities are equal by now, so checking one is enough. Going from 30000 to 40000 kbps
    // counts under Custom and is ignored under any other quality.
    return b.quality == Quality::Custom && a.custom_bitrate_kbps != b.custom_bitrate_kbps;
}

bool audio_sources_changed(const SettingsBefore& before, const Settings& now) {
    if (before.desktop_audio_enabled != now.desktop_audio_enabled ||
        before.game_audio_enabled != now.game_audio_enabled || before.microphone_enabled != now.microphone_enabled)
        return true;
    // Another device matters only while the microphone records, before and after.
    return before.microphone_enabled && now.microphone_enabled && before.microphone_device != now.microphone_device;
}

}  // namespace vantle
