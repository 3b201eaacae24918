// The running game as game detection reports it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/reader.h"

namespace vantle {

struct DetectedGame {
    std::string name;        // display name
    std::string executable;  // lower-case executable name
    std::optional<std::string> path;
    std::uint32_t pid = 0;
};

// {"executable","exe_path","name","pid"}: the form `game-started` carries.
json::Json detected_game_json(const DetectedGame& g);

}  // namespace vantle
