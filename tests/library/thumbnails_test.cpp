/*
 * Checks that forget_thumbnail drops a cached thumbnail only on an exact path match: an uncached
 * path, different case or a trailing slash removes nothing. The test fills and inspects the shared
 * cache under its mutex.
 */
#include "library/thumbnails.h"

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(ForgetThumbnail, RemovesOnlyTheExactKey) {
    auto& cache = clip_thumbnail_cache();
    {
        std::lock_guard<std::mutex> lk(cache.mu);
        cache.entries["/clips/a.mp4"] = "AAAA";
        cache.entries["/clips/b.mp4"] = "BBBB";
    }
    forget_thumbnail("/clips/never-cached.mp4");
    forget_thumbnail("/clips/A.mp4");
    forget_thumbnail("/clips/a.mp4/");
    forget_thumbnail("/clips/b.mp4");
    std::lock_guard<std::mutex> lk(cache.mu);
    EXPECT_EQ(cache.entries.size(), 1u);
    EXPECT_EQ(cache.entries.count("/clips/a.mp4"), 1u);
}

}  // namespace
}  // namespace vantle
