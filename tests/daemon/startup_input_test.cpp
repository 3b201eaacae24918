// Standard input while the daemon starts: a `quit` that is the first request ends the
// start at once; anything else waits, in order, for the command loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "daemon/channel.h"
#include "daemon/startup_input.h"
#include "daemon/stdout_writer.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void close_write() {
        ::close(fds[1]);
        fds[1] = -1;
    }
};

// Bytes waiting in a pipe.
int unread(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// What the command loop reads after the start: every line the reader gives.
std::vector<std::string> remaining_lines(LineReader& in) {
    std::vector<std::string> out;
    while (auto line = in.next()) out.push_back(*line);
    return out;
}

std::string read_all(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<std::size_t>(n));
    return s;
}

TEST(StartupInput, QuitAsTheFirstRequestEndsTheStart) {
    struct Case {
        const char* name;
        std::string input;
        bool end_of_input;
        std::string reply;
    };
    const Case cases[] = {
        {"blank lines before it", "\n \t\r\n{\"id\":3,\"cmd\":\"quit\"}\n{\"id\":4,\"cmd\":\"status\"}\n", false,
         R"({"data":{"bye":true},"id":3,"ok":true})"},
        {"without id, last line without line feed", "{\"cmd\":\"quit\",\"x\":1}", true, R"({"data":{"bye":true},"ok":true})"},
        {"null id", " {\"id\":null,\"cmd\":\"quit\"} \r\n", false, R"({"data":{"bye":true},"id":null,"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in, out;
        ASSERT_EQ(::write(in.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        if (c.end_of_input) in.close_write();
        StartupInput input(in.fds[0], std::make_shared<StdoutWriter>(out.fds[1]));
        // A step that does not end by itself: only the quit ends the wait.
        auto release = std::make_shared<std::atomic<bool>>(false);
        EXPECT_FALSE(input.run_step([release] {
            while (!release->load()) std::this_thread::sleep_for(5ms);
        }));
        release->store(true);
        EXPECT_TRUE(input.quit());
        (void)input.finish();
        out.close_write();
        // The one reply: nothing behind the quit is answered.
        EXPECT_EQ(read_all(out.fds[0]), c.reply + "\n");
    }
}

TEST(StartupInput, AnythingElseFirstWaitsInOrderForTheLoop) {
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> lines;  // what the loop reads, in order
    };
    const Case cases[] = {
        {"another request before quit", "{\"id\":1,\"cmd\":\"status\"}\n{\"id\":2,\"cmd\":\"quit\"}\n",
         {"{\"id\":1,\"cmd\":\"status\"}\n", "{\"id\":2,\"cmd\":\"quit\"}\n"}},
        {"a line that is not JSON", "\nquit\n{\"cmd\":\"quit\"}\n", {"quit\n", "{\"cmd\":\"quit\"}\n"}},
        {"a line that is not UTF-8", "{\"cmd\":\"st\xff\"}\n{\"cmd\":\"quit\"}\n",
         {"{\"cmd\":\"st\xff\"}\n", "{\"cmd\":\"quit\"}\n"}},
        {"not an object", "[\"quit\"]\r\n{\"cmd\":\"quit\"}\n", {"[\"quit\"]\r\n", "{\"cmd\":\"quit\"}\n"}},
        {"quit as another key's value", "{\"id\":\"quit\",\"cmd\":\"status\"}\n", {"{\"id\":\"quit\",\"cmd\":\"status\"}\n"}},
        {"only the end of input", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipe in, out;
        ASSERT_EQ(::write(in.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        in.close_write();
        StartupInput input(in.fds[0], std::make_shared<StdoutWriter>(out.fds[1]));
        // Once the watch has taken the bytes it has looked at every whole line in them.
        EXPECT_TRUE(input.run_step([fd = in.fds[0]] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (unread(fd) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        }));
        EXPECT_FALSE(input.quit());
        LineReader rest = input.finish();
        EXPECT_EQ(remaining_lines(rest), c.lines);
        out.close_write();
        EXPECT_EQ(read_all(out.fds[0]), "");
    }
}

// Once the start is closed for `daemon-ready`, a `quit` is no longer answered by the
// watch: the command loop reads it, so `bye` can only come after `daemon-ready`.
TEST(StartupInput, AQuitAfterTheStartIsClosedIsLeftForTheLoop) {
    Pipe in, out;
    StartupInput input(in.fds[0], std::make_shared<StdoutWriter>(out.fds[1]));
    ASSERT_TRUE(input.close_start());
    const std::string quit = "{\"id\":1,\"cmd\":\"quit\"}\n";
    ASSERT_EQ(::write(in.fds[1], quit.data(), quit.size()), static_cast<ssize_t>(quit.size()));
    // The watch has looked at the line once it has taken the bytes.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (unread(in.fds[0]) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(input.quit());
    in.close_write();
    LineReader rest = input.finish();
    EXPECT_EQ(remaining_lines(rest), std::vector<std::string>{quit});
    out.close_write();
    EXPECT_EQ(read_all(out.fds[0]), "");
}

}  // namespace
}  // namespace vantle
