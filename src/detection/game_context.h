// The game context (the Roblox place, the FiveM server, the Minecraft world) that clip
// names may carry. A known game's start starts a watcher on its own thread; every game
// start and stop moves the generation on, which tells the running watcher to end.
#pragma once

#include <cstdint>

namespace vantle {

std::uint64_t game_context_generation();
void game_context_reset();

namespace detection {
// Registers the tap that moves the generation on and starts watchers.
void register_event_taps();
}  // namespace detection

}  // namespace vantle
