/*
 * Drives the program log through its three outputs: the ring of recent lines in memory, the
 * current and previous files in a folder, and stderr. Opening a folder moves an existing log aside
 * and writes a header, and a later write rotates the files once the byte count has passed the
 * limit. The log state is shared by the whole process, so the fixture resets it before and after
 * each test, and a reset in the middle of a test plays the part of a restart.
 */
#include "core/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace vantle {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A final newline yields no extra empty entry, so the size is the number of log lines: "a\nb\n"
// gives two.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_testing::reset_for_tests();
        std::string tmpl = (fs::temp_directory_path() / "vantle-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // None of these three levels exists yet, so opening the log has to create the parents as
        // well.
        folder_ = root_ / "config" / "logs" / "vantled";
    }
    void TearDown() override {
        log_testing::reset_for_tests();
        fs::remove_all(root_);
    }
    fs::path current() const { return folder_ / "vantle.log"; }
    fs::path previous() const { return folder_ / "vantle.prev.log"; }

    fs::path root_;
    fs::path folder_;
};

TEST_F(LogTest, RingKeepsTheLast150Lines) {
    for (int i = 1; i <= 151; ++i) write_log_line("line " + std::to_string(i));
    const auto ring = log_ring_snapshot();
    ASSERT_EQ(ring.size(), LOG_RING_LINES);
    EXPECT_THAT(ring.front(), EndsWith("] line 2"));
    EXPECT_THAT(ring.back(), EndsWith("] line 151"));
    EXPECT_TRUE(std::regex_match(ring.back(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] line 151)")))
        << ring.back();
}

TEST_F(LogTest, OpenCreatesPrivateFolderAndWritesHeader) {
    open_program_log(folder_);
    write_log_line("hello");
    open_program_log(root_ / "elsewhere");  // set once: ignored

    struct stat st{};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(current().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(root_ / "elsewhere"));

    const auto lines = split_lines(read_file(current()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] log: vantle 0\.7\.51 starting, )"
                             R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4})")))
        << lines[0];
    EXPECT_THAT(lines[1], EndsWith("] hello"));
    // The count covers the header as well as the written line, so it equals the size on disk.
    EXPECT_EQ(log_testing::written_count(), fs::file_size(current()));
}

TEST_F(LogTest, SecondStartMovesTheFirstLogAside) {
    open_program_log(folder_);
    write_log_line("first run");
    log_testing::reset_for_tests();
    open_program_log(folder_);

    const auto prev = read_file(previous());
    EXPECT_THAT(prev, HasSubstr("log: vantle 0.7.51 starting"));
    EXPECT_THAT(prev, HasSubstr("] first run\n"));
    const auto lines = split_lines(read_file(current()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("log: vantle 0.7.51 starting"));
}

TEST_F(LogTest, RotatesOnlyOnceTheCountIsAboveTheLimit) {
    open_program_log(folder_);
    log_testing::set_written_count(LOG_ROTATE_ABOVE);  // 8 MiB minus one byte: not yet
    write_log_line("A");
    const std::string before = read_file(current());
    EXPECT_THAT(before, EndsWith("] A\n"));
    EXPECT_FALSE(fs::exists(previous()));
    // The limit is compared before the line is written, so A still went into the old file and its
    // bytes took the count over.
    EXPECT_GT(log_testing::written_count(), LOG_ROTATE_ABOVE);

    write_log_line("B");  // rotates first: the previous log gets the whole file
    EXPECT_EQ(read_file(previous()), before);
    const std::string after = read_file(current());
    EXPECT_EQ(split_lines(after).size(), 1u);
    EXPECT_THAT(after, EndsWith("] B\n"));
    EXPECT_EQ(log_testing::written_count(), after.size());
}

TEST_F(LogTest, FailedRotationKeepsTheLineOutOfTheFileAndRetries) {
    open_program_log(folder_);
    const std::string before = read_file(current());
    fs::create_directory(previous());  // the copy over the previous log cannot be made
    log_testing::set_written_count(LOG_ROTATE_ABOVE + 1);
    write_log_line("lost");
    EXPECT_EQ(read_file(current()), before);
    // The count stays above the limit, which makes the next write try the rotation again. The lost
    // line is still in the ring.
    EXPECT_EQ(log_testing::written_count(), LOG_ROTATE_ABOVE + 1);
    EXPECT_THAT(log_ring_snapshot().back(), EndsWith("] lost"));

    fs::remove(previous());
    // With the obstacle gone the retry succeeds, and the previous log gets exactly the old
    // content, without `lost`.
    write_log_line("kept");
    EXPECT_EQ(read_file(previous()), before);
    EXPECT_THAT(read_file(current()), EndsWith("] kept\n"));
}

TEST_F(LogTest, UncreatableFolderLeavesStderrAndRing) {
    std::ofstream(root_ / "file") << "x";
    // A regular file as the parent makes folder creation fail even for root, which a permission
    // bit would not.
    const fs::path bad = root_ / "file" / "logs";
    ::testing::internal::CaptureStderr();
    open_program_log(bad);
    write_log_line("still here");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[vantle/log] can't create " + bad.string() + ": "));
    EXPECT_THAT(err, HasSubstr("] still here\n"));
    EXPECT_THAT(log_ring_snapshot().back(), EndsWith("] still here"));
    EXPECT_EQ(log_testing::written_count(), 0u);
}

}  // namespace
}  // namespace vantle
