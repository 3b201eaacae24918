// Where a save may write and whether the drive can hold the clip: the clip folder when
// it exists (or can be made) and has room, room made by emptying the recycle bin oldest
// first, else the spare folder; otherwise a refusal for the user. Runs before anything is
// taken from the replay buffer, without the state lock (it touches the drive).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace vantle {

struct Settings;
class SaveNeighbours;

inline constexpr std::uint64_t kRoomMarginBytes = 200ull * 1024 * 1024;

// Bytes a clip of `seconds` needs in `folder`: video at `kbps`, the compressed sound of
// `tracks` tracks and their temporary WAV files (left out only when the folder and the
// temporary folder carry different drive prefixes). Saturating.
std::uint64_t save_space_estimate(std::uint32_t kbps, std::uint64_t seconds, std::uint32_t tracks,
                                  const std::filesystem::path& folder, const std::filesystem::path& temp_folder);

// None when the folder has room (unknown free space passes), else the message.
std::optional<std::string> room_check(std::optional<std::uint64_t> free_bytes, std::uint64_t estimate);

// The base folder for the clip (the clip folder or the spare folder), or the refusal's
// message. Plays the disk-full cue (with `sound_disk_full`) when it refuses for room.
Result<std::filesystem::path> choose_save_folder(const Settings& settings, std::uint64_t seconds,
                                                 std::uint32_t kbps, std::uint32_t tracks, SaveNeighbours& n);

}  // namespace vantle
