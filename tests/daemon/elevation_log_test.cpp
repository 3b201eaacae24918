/*
 * Checks that elevation_log adds one stamped line to a log file in the private runtime directory
 * and echoes the message to stderr. The fixture points the sandbox variable at a fresh temporary
 * folder before it asks for that directory, so the log paths lie inside it. Each test first puts
 * something at the log's path, a large file or a symbolic link, then logs and compares the files
 * and the captured stderr.
 */
#include "daemon/elevation_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "core/folders.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Reads the file as raw bytes. A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class ElevationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // root_ may be taken from it only after the call.
        std::string tmpl = (fs::temp_directory_path() / "vantle-elev-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        ::setenv("VANTLE_SANDBOX", root_.c_str(), 1);
        // Has to come after the variable is set and before the directory is asked for, so that no
        // state from an earlier test decides the folder.
        config_dir_testing::reset_for_tests();
        auto dir = private_runtime_dir();
        ASSERT_TRUE(dir.ok()) << dir.error();
        log_ = *dir / "vantle-elevation.log";
        prev_ = *dir / "vantle-elevation.prev.log";
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        fs::remove_all(root_);
    }
    fs::path root_, log_, prev_;
};

TEST_F(ElevationLogTest, LargeLogIsSetAsideAndLineIsEchoed) {
    // The temporary stream closes at the end of this statement, so all 9 MiB are in the file
    // before elevation_log looks at its size.
    std::ofstream(log_, std::ios::binary) << std::string(9 * 1024 * 1024, 'x');
    ::testing::internal::CaptureStderr();
    elevation_log("register-helper-task", "FAILED: helper task registration is Windows-only");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[vantle/register-helper-task] FAILED: helper task registration is Windows-only\n");

    EXPECT_EQ(fs::file_size(prev_), 9u * 1024 * 1024);
    const std::string line = read_file(log_);
    const std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[register-helper-task\] )"
                           R"(\[pid=(\d+)\] FAILED: helper task registration is Windows-only\n)");
    std::smatch m;
    // regex_match must cover the whole string, so this also proves that the new log holds this one
    // line and none of the old bytes.
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    // Exactly read and write for the owner: any group, other or execute bit fails the comparison.
    EXPECT_EQ(fs::status(log_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ::testing::internal::CaptureStderr();
    elevation_log("unregister-helper-task", "second");  // small file: appended, not set aside
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(read_file(log_), ::testing::StartsWith(line));
    EXPECT_EQ(fs::file_size(prev_), 9u * 1024 * 1024);
}

// The log path is a link to a file with known content. The message must still reach stderr, while
// the link's target stays unchanged.
TEST_F(ElevationLogTest, LinkInPlaceOfTheLogIsNotFollowed) {
    const fs::path target = root_ / "target";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, log_);
    ::testing::internal::CaptureStderr();
    elevation_log("register-helper-task", "x");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("x\n"));
    EXPECT_EQ(read_file(target), "keep");
}

}  // namespace
}  // namespace vantle
