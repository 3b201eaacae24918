/*
 * Hands out one shared thumbnail map and erases entries under its mutex.
 */
#include "library/thumbnails.h"

namespace vantle {

ClipThumbnailCache& clip_thumbnail_cache() {
    // No destructor runs at exit, so threads still running can lock it.
    static ClipThumbnailCache* cache = new ClipThumbnailCache;  // lives until the process ends
    return *cache;
}

void forget_thumbnail(std::string_view path) {
    auto& cache = clip_thumbnail_cache();
    std::lock_guard<std::mutex> lk(cache.mu);
    cache.entries.erase(std::string(path));
}

}  // namespace vantle
