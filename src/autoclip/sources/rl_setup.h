// Rocket League's Stats API set-up: the game only sends its local event feed once
// `PacketSendRate` in the `TAGame.MatchStatsExporter_TA` section of its Stats API ini
// files is positive. Switching Rocket League on writes "10" there and notes the old value
// in `<ini>.vantle.json` beside the file; switching off puts the old value back unless
// the user or the game changed it since.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "autoclip/integrations.h"

namespace vantle::autoclip {

// `<install>/TAGame/Config` when it is a folder.
std::optional<std::filesystem::path> rl_config_dir_of_install(const std::filesystem::path& install);
// The value of the key in the Stats API section (key matched ignoring ASCII case).
std::optional<std::string> stats_ini_get(std::string_view text, std::string_view key);
// The text with `PacketSendRate` set to the value, or its line removed without one;
// line ends kept ("\r\n" when the text has any), always ending with one.
std::string stats_ini_set(std::string_view text, const std::optional<std::string>& value);
// `<ini>.vantle.json`.
std::filesystem::path setup_record_path(const std::filesystem::path& ini);

std::unique_ptr<TitleIntegration> make_rl_integration();

}  // namespace vantle::autoclip
