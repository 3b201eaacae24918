// Incremental reading of a log file another program appends to (Minecraft's
// `latest.log`, Roblox's player logs): each call returns the whole lines written since
// the previous call. A partial last line waits for its line feed; a file that shrank
// (replaced or truncated) is read again from its start; a file that grew by more than
// 8 MiB between two calls is read from its last 8 MiB only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vantle {

inline constexpr std::uint64_t kLogTailWindow = 8388608;

struct LogTail {
    std::filesystem::path path;
    std::uint64_t offset = 0;  // bytes consumed so far
};

// The complete lines appended since the last call as one text ending with a line feed
// (lossy UTF-8), or none; advances the offset. Any failure to open or read returns none
// and leaves the offset as it was.
std::optional<std::string> read_new_log_lines(LogTail& tail);

// The size of the file now, none when it cannot be read (a tail that should skip what
// is already there starts here).
std::optional<std::uint64_t> log_file_size(const std::filesystem::path& path);

}  // namespace vantle
