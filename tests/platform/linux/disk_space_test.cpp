/*
 * Compares free_disk_bytes with what statvfs reports. A path whose tail does not exist yet is
 * measured at its nearest existing ancestor, and one without such an ancestor gives nullopt.
 */
#include "platform/disk_space.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <filesystem>
#include <string>

namespace vantle {
namespace {

namespace fs = std::filesystem;

std::uint64_t statvfs_free(const fs::path& p) {
    struct statvfs v{};
    EXPECT_EQ(::statvfs(p.c_str(), &v), 0);
    // Blocks open to unprivileged users, counted in f_frsize units; casting first keeps the
    // product in 64 bits.
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
}

TEST(FreeDiskBytes, MissingFoldersAreMeasuredAtTheNearestExistingAncestor) {
    std::string tmpl = (fs::temp_directory_path() / "vantle-disk-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const std::string missing = (dir / "not" / "yet" / "clip.mp4").string();
    // Other writers on the volume move the figure: compare within a quiet moment.
    bool compared = false;
    for (int attempt = 0; attempt < 50 && !compared; ++attempt) {
        const auto before = statvfs_free(dir);
        const auto got = free_disk_bytes(missing);
        // The figure changed around the call, so nothing can be concluded: try again, up to 50
        // times.
        if (statvfs_free(dir) != before) continue;
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, before);
        compared = true;
    }
    EXPECT_TRUE(compared);
    fs::remove_all(dir);
}

TEST(FreeDiskBytes, NothingWithoutAnExistingAncestor) {
    EXPECT_EQ(free_disk_bytes(""), std::nullopt);
    // A relative path does not fall back to the current directory, whereas an absolute one ends at
    // "/" at the latest.
    EXPECT_EQ(free_disk_bytes("no-such-vantle-folder-x"), std::nullopt);
    EXPECT_EQ(free_disk_bytes("no-such-vantle-folder-x/deeper/clip.mp4"), std::nullopt);
    EXPECT_TRUE(free_disk_bytes("/").has_value());
    EXPECT_TRUE(free_disk_bytes("/no-such-vantle-folder-x/clip.mp4").has_value());
}

}  // namespace
}  // namespace vantle
