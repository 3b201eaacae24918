#include "util/fd_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace vantle {
namespace {

std::string read_back(std::FILE* f) {
    std::rewind(f);
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    return out;
}

// More pieces than one writev call takes, empty ones among them: every byte arrives once,
// in order, and the pieces are used up.
TEST(FdIo, WritevAllWritesEveryPieceInOrder) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::vector<std::string> texts;
    std::string expected;
    for (int i = 0; i < 3 * IOV_MAX + 7; ++i) {
        texts.push_back(i % 5 == 0 ? std::string() : std::to_string(i) + ",");
        expected += texts.back();
    }
    std::vector<iovec> iov;
    for (auto& t : texts) iov.push_back(iovec{t.data(), t.size()});
    const auto w = writev_all(::fileno(f), iov.data(), iov.size());
    EXPECT_TRUE(w.ok());
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.written, expected.size());
    EXPECT_EQ(read_back(f), expected);
    for (const auto& piece : iov) EXPECT_EQ(piece.iov_len, 0u);
    std::fclose(f);
}

TEST(FdIo, FailuresCarryTheErrno) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The read end refuses writes.
    const auto w = write_all(fds[0], "abc");
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(w.written, 0u);
    EXPECT_EQ(w.error, EBADF);
    std::string piece = "x";
    iovec one{piece.data(), piece.size()};
    const auto v = writev_all(fds[0], &one, 1);
    EXPECT_FALSE(v.ok());
    EXPECT_EQ(v.error, EBADF);
    EXPECT_EQ(one.iov_len, 1u);
    ::close(fds[0]);
    ::close(fds[1]);

    EXPECT_TRUE(write_all(-1, "").ok());  // nothing to write is never an error
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vantle
