/*
 * Checks the removal of a preview cache left by an earlier session, using a temporary folder and
 * the log ring. An absent cache must leave no log line, and an existing one must be deleted and
 * reported.
 */
#include "daemon/startup_workers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::IsEmpty;

class PreviewCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The ring outlives a single test, so without this reset lines from an earlier one would
        // break the check for an empty log.
        log_testing::reset_for_tests();
        std::string tmpl = (fs::temp_directory_path() / "vantle-prev-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure through ec instead of throwing out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(PreviewCache, AbsentCacheIsSilent) {
    clear_preview_cache_at(dir_ / "preview-cache");
    EXPECT_THAT(log_ring_snapshot(), IsEmpty());
}

TEST_F(PreviewCache, LeftoverCacheIsRemovedButNotWhatALinkPointsTo) {
    const fs::path cache = dir_ / "preview-cache";
    fs::create_directories(cache / "clip-1");
    std::ofstream(cache / "clip-1" / "track-0.m4a") << "audio";
    fs::create_directories(dir_ / "precious");
    std::ofstream(dir_ / "precious" / "keep.txt") << "keep";
    // The link sits inside the cache, so the recursive delete meets it on its way. It must remove
    // the link itself and not descend into the folder behind it, which keep.txt proves.
    fs::create_directory_symlink(dir_ / "precious", cache / "link");

    clear_preview_cache_at(cache);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_TRUE(fs::exists(dir_ / "precious" / "keep.txt"));
    EXPECT_THAT(log_ring_snapshot(),
                Contains(EndsWith("vantled: cleared last session's preview cache")));
}

}  // namespace
}  // namespace vantle
