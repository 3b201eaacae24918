// The clip thumbnail cache, and the removal of one entry when a clip moves or goes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vantle {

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
