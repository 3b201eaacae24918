// The log-tail reader: whole lines only, a shrunk file from its start, a file grown past
// the window from its last 8 MiB.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "util/log_tail.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

void tail_append(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary | std::ios::app) << s;
}

TEST(LogTail, ReadsWholeLinesOnceAndFollowsShrinkingAndGrowth) {
    const fs::path dir = fs::temp_directory_path() / ("vantle-logtail-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    LogTail tail{dir / "latest.log", 0};
    EXPECT_EQ(read_new_log_lines(tail), std::nullopt);  // no file yet

    tail_append(tail.path, "one\r\ntw");
    EXPECT_EQ(read_new_log_lines(tail), "one\r\n");
    EXPECT_EQ(read_new_log_lines(tail), std::nullopt);  // the partial line waits
    tail_append(tail.path, "o\n\xff three\n");
    EXPECT_EQ(read_new_log_lines(tail), "two\n\xEF\xBF\xBD three\n");
    EXPECT_EQ(tail.offset, fs::file_size(tail.path));

    // A new, shorter file is read from its start.
    { std::ofstream(tail.path, std::ios::binary | std::ios::trunc) << "new\n"; }
    EXPECT_EQ(read_new_log_lines(tail), "new\n");

    // Grown by more than 8 MiB: only the last 8 MiB, from its first line feed on.
    std::string big(kLogTailWindow + 100, 'x');
    for (std::size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    big.back() = '\n';
    tail_append(tail.path, big);
    const auto size = fs::file_size(tail.path);
    const auto text = read_new_log_lines(tail);
    ASSERT_TRUE(text);
    EXPECT_LE(text->size(), kLogTailWindow);
    EXPECT_GT(text->size(), kLogTailWindow - 200);
    EXPECT_EQ(tail.offset, size);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vantle
