#include "util/fd_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <future>
#include <string>
#include <unistd.h>
#include <vector>

#include "e2e/harness.h"
#include "util/atomic_file.h"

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

// Small files are often named by others (entries, scripts, sidecars): a pipe with no
// writer, or a terminal, at the path is refused at once, never waited on.
TEST(SmallFiles, APipeIsRefusedWithoutWaitingForAWriter) {
    testing::TempDir dir;
    const auto pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_small_file(pipe, 4096); });
    const bool ended = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A reader left waiting goes on when a writer comes and goes.
    while (read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(ended) << "the read waited in the open of a pipe";
    const auto got = read.get();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "not a regular file");
}

}  // namespace
}  // namespace vantle
