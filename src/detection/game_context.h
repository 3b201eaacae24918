// The game context (the Roblox place, the FiveM server, the Minecraft world) that clip
// names may carry. A known game's start starts a watcher on its own thread; every game
// start and stop moves the generation on, which tells the running watcher to end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vantle {

std::uint64_t game_context_generation();
void game_context_reset();

// The slot the clip save reads: (game name, context) set by the watcher of the current
// generation; it reads empty once the generation moved on. Writes of a watcher whose
// generation is no longer current change nothing.
void game_context_publish(std::uint64_t generation, std::string game, std::string context);
void game_context_clear(std::uint64_t generation);
std::optional<std::pair<std::string, std::string>> game_context_current();

namespace detection {
// Registers the tap that moves the generation on and starts watchers.
void register_event_taps();
}  // namespace detection

}  // namespace vantle
