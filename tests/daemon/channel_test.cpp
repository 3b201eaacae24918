// Reply functions: request labels and the failure log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "daemon/channel.h"
#include "daemon/stdout_writer.h"
#include "core/log.h"

namespace vantle {
namespace {

using json::Json;
using namespace std::chrono_literals;

// Replies go into a pipe that the test reads back, and failures land in the log ring. The clock is
// manual, so the time limit on repeated failures can be tested without waiting.
class ReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel_testing::reset_for_tests();
        channel_testing::set_clock(clock);
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        out = std::make_shared<StdoutWriter>(fds[1]);
    }
    void TearDown() override {
        ::close(fds[0]);
        ::close(fds[1]);
        channel_testing::reset_for_tests();
    }
    // Drains what has been written so far. The pipe is non-blocking, so read returns -1 once it is
    // empty and the loop ends although the write end is still open. A second call sees only newer
    // replies.
    std::string output() {
        std::string s;
        char buf[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }
    // Counts ring lines that contain the text anywhere, so each test uses message text that its
    // other failures don't share.
    std::size_t logged(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : log_ring_snapshot()) n += l.find(text) != std::string::npos;
        return n;
    }

    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    int fds[2] = {-1, -1};
    WriterHandle out;
};

// Keys come out sorted, so {"b":1,"a":2} is written with a first. A request without an id gets a
// reply with no id key, while a null id is echoed as null, and the number 5 and the string "5"
// keep their types.
TEST_F(ReplyTest, ShapesEchoTheIdExactly) {
    reply_ok(*out, Json(5), Json{{"b", 1}, {"a", 2}});
    reply_ok(*out, std::nullopt, true);
    reply_err(*out, Json("5"), "nope");
    reply_err(*out, Json(nullptr), "nope");
    EXPECT_EQ(output(),
              "{\"data\":{\"a\":2,\"b\":1},\"id\":5,\"ok\":true}\n"
              "{\"data\":true,\"ok\":true}\n"
              "{\"error\":\"nope\",\"id\":\"5\",\"ok\":false}\n"
              "{\"error\":\"nope\",\"id\":null,\"ok\":false}\n");
}

// A failing reply uses up the label stored for its id. The second failure for the number 5
// therefore finds none and is logged under the plain word "request".
TEST_F(ReplyTest, FailuresAreLoggedUnderTheCommandName) {
    put_request_label(Json(5), "rename_clip");
    put_request_label(Json("5"), "probe_clip");  // a different key than the number 5
    reply_err(*out, Json(5), "That clip is gone. (a)");
    reply_err(*out, Json("5"), "That clip is gone. (b)");
    reply_err(*out, Json(5), "That clip is gone. (c)");  // label already taken
    EXPECT_EQ(logged("daemon: rename_clip failed: That clip is gone. (a)"), 1u);
    EXPECT_EQ(logged("daemon: probe_clip failed: That clip is gone. (b)"), 1u);
    EXPECT_EQ(logged("daemon: request failed: That clip is gone. (c)"), 1u);
}

// The minute runs from the last logged occurrence, not from the last suppressed one: logged at 0
// s, dropped at 59 s, logged again at 60 s. If the drop at 59 s restarted the minute, the third
// reply would stay out of the log.
TEST_F(ReplyTest, SameFailureWithinAMinuteIsLoggedOnce) {
    reply_err(*out, std::nullopt, "quiet-1");
    clock->advance(59s);
    reply_err(*out, std::nullopt, "quiet-1");
    EXPECT_EQ(logged("request failed: quiet-1"), 1u);
    clock->advance(1s);  // 60 s after the logged one
    reply_err(*out, std::nullopt, "quiet-1");
    EXPECT_EQ(logged("request failed: quiet-1"), 2u);
    // Another failure in between makes the first one new again.
    reply_err(*out, std::nullopt, "quiet-2");
    reply_err(*out, std::nullopt, "quiet-1");
    EXPECT_EQ(logged("request failed: quiet-1"), 3u);
    EXPECT_EQ(output().size() > 0, true);
}

TEST_F(ReplyTest, LongMessagesAreLoggedCutToThreeHundredCharacters) {
    std::string msg;
    for (int i = 0; i < 500; ++i) msg += "é";  // two bytes each: the cut counts characters
    reply_err(*out, std::nullopt, msg);
    const auto ring = log_ring_snapshot();
    const std::string& line = ring.back();
    // The 8 skips "failed: " itself, leaving just the message part of the line.
    const std::string tail = line.substr(line.find("failed: ") + 8);
    // 300 characters of two bytes each make 600 bytes; a cut at 300 bytes would leave 300 here.
    EXPECT_EQ(tail.size(), 600u);
    EXPECT_NE(output().find(msg), std::string::npos);  // the reply carries it whole
}

// The table holds up to 256 labels. The 257th put clears it first and then stores its own, so the
// count falls from 256 to 1 and the label for id 3 is lost while the one for 256 can be taken.
TEST_F(ReplyTest, LabelTableIsEmptiedWhenFull) {
    for (int i = 0; i < 256; ++i) put_request_label(Json(i), "cmd" + std::to_string(i));
    EXPECT_EQ(channel_testing::label_count(), 256u);
    put_request_label(Json(256), "late");
    EXPECT_EQ(channel_testing::label_count(), 1u);
    EXPECT_FALSE(take_request_label(Json(3)));
    EXPECT_EQ(take_request_label(Json(256)), "late");
}

}  // namespace
}  // namespace vantle
