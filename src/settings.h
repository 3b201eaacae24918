// The settings record. (Only the fields the daemon core reads so far; the complete
// record, its file and its readers replace this.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantle {

struct CustomGame {
    std::string name;
    std::vector<std::string> executables;
};

struct Settings {
    std::uint32_t settings_version = 5;
    std::string hotkey = "F8";
    std::uint32_t buffer_seconds = 60;
    bool notifications_enabled = true;
    std::vector<CustomGame> custom_games;
    std::vector<std::string> excluded_processes;
    bool share_capture_health = true;
    bool clip_name_context = true;
    std::uint32_t sound_volume = 100;
    bool sound_game_session = false;
};

inline Settings settings_default() { return Settings{}; }

// The settings of `settings.json` in the configuration folder (defaults when there is
// no usable file).
Settings load_settings();

}  // namespace vantle
