/*
 * Runs two start-up chores on a temporary install folder and checks the files they leave, the
 * lines they print and the log. One chore removes stale program files; the other copies the setup
 * program over the uninstaller when the recorded version is not the running one. Each test starts
 * with its own folder and an emptied log, lays out the files it needs and runs a chore with
 * standard error captured, so that silence can be checked as well as a message.
 */
#include "updates/housekeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A file that cannot be opened reads as empty text.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        // The log ring is shared by the whole process, so lines from earlier tests must go first.
        log_testing::reset_for_tests();
        std::string tmpl = (fs::temp_directory_path() / "vantle-house-XXXXXX").string();
        // mkdtemp writes the final name into the buffer itself, so tmpl is read only after the
        // call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Replaces an existing file. The stream is a temporary, so the bytes are written out before
    // the next statement runs.
    static void file_of(const fs::path& p, std::size_t bytes, char fill = 'x') {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(bytes, fill);
    }

    // Runs `job` with standard error sent to a file; gives what was written there.
    template <class F>
    std::string stderr_of(F job) {
        // The capture file lies in the test folder but is removed again below, so it does not
        // disturb a later count of entries.
        const fs::path capture = dir_ / "stderr.txt";
        const int fd = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The swap is made on the descriptor, so output that bypasses std::cerr is caught too.
        // This copy is what restores it afterwards.
        const int saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        job();
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(fd);
        std::string text = slurp(capture);
        fs::remove(capture);
        return text;
    }

    fs::path dir_;
};

TEST_F(Housekeeping, NothingPresentWritesNothing) {
    EXPECT_EQ(stderr_of([&] {
                  refresh_uninstaller_in(dir_);
                  stale_install_cleanup_in(dir_);
              }),
              "");
    EXPECT_THAT(log_ring_snapshot(), IsEmpty());
}

TEST_F(Housekeeping, OlderEncoderNamesGoOnlyBesideTheCurrentOne) {
    const fs::path bin = dir_ / "binaries";
    // Without VantleEncoder.exe beside it the older name may be the only encoder there is, so it
    // stays.
    file_of(bin / "ffmpeg.exe", 10);
    EXPECT_EQ(stderr_of([&] { stale_install_cleanup_in(dir_); }), "");
    EXPECT_TRUE(fs::exists(bin / "ffmpeg.exe"));

    file_of(bin / "VantleEncoder.exe", 1);
    // 3 x 1,048,576 bytes and the 100 of ffprobe.exe make 3,145,828, reported as whole megabytes:
    // 3.
    file_of(bin / "ffmpeg.exe", 3 * 1024 * 1024);
    fs::create_directories(bin / "vantle-encoder.exe");  // a folder: skipped
    file_of(bin / "ffprobe.exe", 100);
    const std::string err = stderr_of([&] { stale_install_cleanup_in(dir_); });
    // The leading line feed means that something else was printed before the total.
    EXPECT_THAT(err, HasSubstr("\n[vantle/cleanup] reclaimed 3 MB of stale install files\n"));
    EXPECT_FALSE(fs::exists(bin / "ffmpeg.exe"));
    EXPECT_FALSE(fs::exists(bin / "ffprobe.exe"));
    EXPECT_TRUE(fs::is_directory(bin / "vantle-encoder.exe"));
    EXPECT_TRUE(fs::exists(bin / "VantleEncoder.exe"));
    const auto log = log_ring_snapshot();
    EXPECT_THAT(log, Contains(EndsWith("cleanup: removed stale " + (bin / "ffprobe.exe").string())));
    EXPECT_THAT(log, Contains(EndsWith("cleanup: removed stale " + (bin / "ffmpeg.exe").string())));
    EXPECT_THAT(log, Contains(EndsWith("cleanup: reclaimed 3 MB")));
}

TEST_F(Housekeeping, SmallRemovalReportsZeroMegabytes) {
    // This one lies in the install folder itself and needs no encoder beside it. Its 1000 bytes
    // come to 0 MB, and the line is still printed.
    file_of(dir_ / "vantle-app.exe", 1000);
    EXPECT_THAT(stderr_of([&] { stale_install_cleanup_in(dir_); }),
                HasSubstr("[vantle/cleanup] reclaimed 0 MB of stale install files\n"));
}

TEST_F(Housekeeping, UninstallerRefreshedOncePerVersion) {
    file_of(dir_ / "updater" / "Vantle-Setup.exe", 5000, 's');
    // No version is recorded yet, so the copy is made.
    EXPECT_EQ(stderr_of([&] { refresh_uninstaller_in(dir_); }),
              "[vantle/updater] refreshed Vantle-Uninstall.exe to 0.7.51\n");
    EXPECT_EQ(slurp(dir_ / "Vantle-Uninstall.exe"), std::string(5000, 's'));
    EXPECT_EQ(slurp(dir_ / "updater" / "installed.txt"), "0.7.51");

    // The next start copies nothing; a line feed after the version changes nothing.
    file_of(dir_ / "updater" / "Vantle-Setup.exe", 10, 'n');
    std::ofstream(dir_ / "updater" / "installed.txt") << " 0.7.51\n";
    EXPECT_EQ(stderr_of([&] { refresh_uninstaller_in(dir_); }), "");
    EXPECT_EQ(slurp(dir_ / "Vantle-Uninstall.exe"), std::string(5000, 's'));

    // Another version recorded: copied again, over a link without following it.
    std::ofstream(dir_ / "updater" / "installed.txt") << "0.7.50";
    // A link cannot be created over an existing file, so the earlier copy is removed first.
    fs::remove(dir_ / "Vantle-Uninstall.exe");
    file_of(dir_ / "elsewhere", 3, 'e');
    fs::create_symlink(dir_ / "elsewhere", dir_ / "Vantle-Uninstall.exe");
    EXPECT_THAT(stderr_of([&] { refresh_uninstaller_in(dir_); }), HasSubstr("refreshed"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "Vantle-Uninstall.exe"));
    EXPECT_EQ(slurp(dir_ / "Vantle-Uninstall.exe"), std::string(10, 'n'));
    // The link's target is unchanged, so the link was replaced and not written through.
    EXPECT_EQ(slurp(dir_ / "elsewhere"), "eee");
}

TEST_F(Housekeeping, UninstallerCopyFailureLeavesTheRecordForTheNextStart) {
    file_of(dir_ / "updater" / "Vantle-Setup.exe", 10);
    // A folder with something in it cannot be replaced by a file, which makes the copy fail.
    fs::create_directories(dir_ / "Vantle-Uninstall.exe" / "busy");  // cannot be replaced
    const std::string err = stderr_of([&] { refresh_uninstaller_in(dir_); });
    EXPECT_THAT(err, ::testing::StartsWith("[vantle/updater] could not refresh " +
                                           (dir_ / "Vantle-Uninstall.exe").string() + ": "));
    // The version is recorded only after a successful copy; otherwise the next start would take
    // the old uninstaller for current.
    EXPECT_FALSE(fs::exists(dir_ / "updater" / "installed.txt"));
    // No temporary copy is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    // The two are the updater folder and the blocked Vantle-Uninstall.exe.
    EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace vantle
