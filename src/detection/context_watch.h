// The game-context watcher: while Roblox or Minecraft runs (and clip names carry a
// context), it reads the game's own logs every 5 seconds, works out the Roblox
// experience or the Minecraft multiplayer server, and keeps it in the context slot the
// clip save reads ("<game> - <context>"). One thread per started game; it ends once the
// generation moves on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/services.h"

namespace vantle::detection {

// The games API the Roblox experience names come from.
inline constexpr const char* kRobloxGamesHost = "games.roblox.com";

// Minecraft's game folder: the process's "--gameDir <absolute path>" argument, else
// `<home>/.minecraft`, else the relative "minecraft".
std::filesystem::path minecraft_dir(std::uint32_t pid);

// An experience name made fit for a file name: bracketed parts, emoji and punctuation
// dropped, cut at '|', spaces joined, at most 40 characters, letters or digits at both
// ends; none when nothing is left.
std::optional<std::string> clean_experience_name(std::string_view name);

// Applies Minecraft log lines to the current server host.
void minecraft_host_lines(std::string_view text, std::optional<std::string>& host);
// Applies Roblox log lines to the current universe id.
void roblox_universe_lines(std::string_view text, std::optional<std::uint64_t>& universe);

// The experience name for a universe id from the games API (through the network test
// hook); none on any failure.
std::optional<std::string> roblox_experience_name(std::uint64_t universe);

// The thread body: runs until the generation changes.
void run_game_context_watch(const std::string& name, std::uint64_t generation, std::uint32_t pid,
                            GameContextKind kind);

}  // namespace vantle::detection
