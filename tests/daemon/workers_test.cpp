// Long commands on their own threads: exactly one reply each, even when the work throws.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "daemon/stdout_writer.h"
#include "daemon/workers.h"

namespace vantle {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Collects output until n lines have arrived, then returns them sorted, because the workers finish
// in no fixed order. Text after the last line feed is dropped.
std::vector<std::string> read_lines(int fd, std::size_t n) {
    std::string buf;
    // The limit of 1000 rounds, with 5 ms of sleep after each empty read, ends the wait after
    // about five seconds, so a lost reply fails the comparison instead of hanging the test.
    for (int i = 0; i < 1000 && static_cast<std::size_t>(std::count(buf.begin(), buf.end(), '\n')) < n; ++i) {
        char tmp[4096];
        ssize_t got = ::read(fd, tmp, sizeof tmp);
        if (got > 0) buf.append(tmp, static_cast<std::size_t>(got));
        else std::this_thread::sleep_for(5ms);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t p; (p = buf.find('\n', start)) != std::string::npos; start = p + 1)
        lines.push_back(buf.substr(start, p - start));
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Covers four endings of a work function: a result, an error of its own, an exception before any
// reply, and an exception after one. An exception before a reply becomes an error reply with
// "vantled: " before its text.
TEST(Workers, EveryRequestGetsExactlyOneReply) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto out = std::make_shared<StdoutWriter>(fds[1]);
    ASSERT_TRUE(spawn_command_worker(out, Json(1), [](CommandReply& r) { r.ok(Json{{"n", 1}}); }));
    ASSERT_TRUE(spawn_command_worker(out, std::nullopt, [](CommandReply& r) { r.err("That failed."); }));
    ASSERT_TRUE(spawn_command_worker(out, Json(3), [](CommandReply&) { throw std::runtime_error("boom"); }));
    // A work that replied and then threw is not answered twice.
    ASSERT_TRUE(spawn_command_worker(out, Json(4), [](CommandReply& r) {
        r.ok(true);
        throw std::runtime_error("late");
    }));
    const auto lines = read_lines(fds[0], 4);
    // Listed in byte order to match the sorted lines: after {"data": the t of true comes before {,
    // and after {"error":" a capital T comes before a small v.
    const std::vector<std::string> want = {
        R"({"data":true,"id":4,"ok":true})",
        R"({"data":{"n":1},"id":1,"ok":true})",
        R"({"error":"That failed.","ok":false})",
        R"({"error":"vantled: boom","id":3,"ok":false})",
    };
    EXPECT_EQ(lines, want);
    // Gives a surplus reply time to arrive. The read that follows must then find the non-blocking
    // pipe empty and return -1.
    std::this_thread::sleep_for(50ms);
    char extra;
    EXPECT_LT(::read(fds[0], &extra, 1), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace vantle
