// The install's rollout seed: one unsigned 64-bit number kept as decimal text in
// `rollout-seed` in the configuration folder. The catalog's remote switches and the
// updater's staged rollout both place this install by it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vantle::game_fixes {

// Read once per process (later calls return the same value).
std::uint64_t rollout_seed();

// The rule behind it, for a given configuration folder: none gives a fresh random seed
// and writes nothing; a file holding a decimal number (white space around it, one
// leading '+') gives that number; anything else is replaced by a fresh random seed
// (the folder is not created; a failed write still leaves the seed for this process).
std::uint64_t load_rollout_seed(const std::optional<std::filesystem::path>& config_dir);

// 64-bit FNV-1a over the seed's 8 little-endian bytes, then the text.
std::uint64_t seeded_fnv1a(std::uint64_t seed, std::string_view text);
// Plain 64-bit FNV-1a of bytes.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace vantle::game_fixes
