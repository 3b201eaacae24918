// Free disk space, and the clip thumbnail cache's removal of one entry.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantle {

// Bytes an unprivileged user may still write on the volume holding `path`. A path that
// does not exist yet is measured at its nearest existing ancestor. None for the empty
// text, when no existing ancestor is found, or when the volume cannot be asked.
std::optional<std::uint64_t> free_disk_bytes(std::string_view path);

// Clip thumbnails by the clip path exactly as the user interface sent it (Base64 JPEG
// text), process-wide, created empty on first use. Hold `mu` only for a lookup or change.
struct ClipThumbnailCache {
    std::mutex mu;
    std::unordered_map<std::string, std::string> entries;
};
ClipThumbnailCache& clip_thumbnail_cache();

// Removes the entry whose key is exactly `path` (no change when there is none).
void forget_thumbnail(std::string_view path);

}  // namespace vantle
