// What putting a new settings record into force hands back: the values of the record
// (and of the recorder) before the swap, which the settings save compares with the
// new record to restart only what changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/record.h"

namespace vantle {

struct SettingsBefore {
    bool game_detection_enabled = true;
    std::string hotkey, secondary_hotkey, third_hotkey, fourth_hotkey, bookmark_hotkey,
        session_hotkey, screen_hotkey, mic_mute_hotkey;
    bool screenshot_enabled = true;
    std::string screenshot_hotkey;
    std::uint32_t fps = 60;
    Quality quality = Quality::Medium;
    std::optional<std::uint32_t> max_resolution_height;
    GameRecordingMap game_recording;
    // The executable of the game in force, none without a game.
    std::optional<std::string> game_exe;
    bool desktop_audio_enabled = true, game_audio_enabled = true, microphone_enabled = true;
    std::string microphone_device;
    bool webcam_enabled = false;
    std::string webcam_device;
    WebcamQuality webcam_quality = WebcamQuality::P720;
    // Capture was not idle at the swap.
    bool capturing = false;
    std::uint32_t custom_bitrate_kbps = 30000;
    bool push_to_talk_enabled = false;
    std::string push_to_talk_key;
};

SettingsBefore settings_before_of(const Settings& s, bool capturing,
                                  std::optional<std::string> game_exe);

// The frame rate, quality, custom bitrate (quality custom) or height cap that apply to
// the game in force differ between the old values and the new record.
bool capture_config_changed(const SettingsBefore& before, const Settings& now);
// Desktop sound, game sound or the microphone turned on or off, or, with the microphone
// on before and after, another microphone (by name, byte for byte).
bool audio_sources_changed(const SettingsBefore& before, const Settings& now);

}  // namespace vantle
