// What the desktop tests read back from a clip of the tests' game (tests/desktop/).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace vantle::testing {

// The counter values of every frame of a clip, read from a small copy of each picture
// (none for a frame whose counter cannot be read); empty when ffmpeg cannot decode the
// clip. `work` holds the decoded pictures meanwhile.
std::vector<std::optional<std::uint64_t>> clip_counters(const std::filesystem::path& clip,
                                                        const std::filesystem::path& work);

}  // namespace vantle::testing
