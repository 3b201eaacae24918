// The daemon's event sink: taps first, then one sorted line per event.
#include "daemon/stdout_event_sink.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "daemon/stdout_writer.h"
#include "settings/record.h"

namespace vantle {
namespace {

using json::Json;

// Connects the sink to a non-blocking pipe, so a test can read back the lines written so far. The
// fixture keeps both descriptors and closes them itself in TearDown.
class SinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without this, writing to a pipe whose reader is closed would kill the test process.
        // Ignored, the signal becomes a failed write with EPIPE, which
        // ClosedOutputIsReportedNotFatal relies on.
        std::signal(SIGPIPE, SIG_IGN);
        clear_event_taps_for_tests();
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        rd = fds[0];
        writer = std::make_shared<StdoutWriter>(fds[1]);
        wr = fds[1];
        state = std::make_shared<SharedState>(settings_default());
        sink = std::make_shared<StdoutEventSink>(writer, state);
    }
    void TearDown() override {
        ::close(rd);
        ::close(wr);
        // Taps outlive the test that registers them, and those in this file hold references to the
        // test's locals and to the fixture. They must be gone before another test emits.
        clear_event_taps_for_tests();
    }
    // Takes the written bytes out of the pipe, so each call returns only what came since the one
    // before.
    std::string output() {
        std::string s;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(rd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
        return s;
    }

    int rd = -1, wr = -1;
    WriterHandle writer;
    StateHandle state;
    std::shared_ptr<StdoutEventSink> sink;
};

TEST_F(SinkTest, WritesOneSortedLinePerEvent) {
    ASSERT_TRUE(sink->emit("clip-saving", Json{{"seconds", 30}}).ok());
    sink->overlay_show();
    sink->overlay_destroy();
    EXPECT_EQ(output(),
              "{\"event\":\"clip-saving\",\"payload\":{\"seconds\":30}}\n"
              "{\"event\":\"overlay-show\",\"payload\":null}\n"
              "{\"event\":\"overlay-destroy\",\"payload\":null}\n");
    // This call sets a flag in the shared state, read here under its lock.
    sink->mark_overlay_shown();
    EXPECT_TRUE(lock_or_recover(*state)->overlay_shown);
    EXPECT_FALSE(sink->default_query());
    EXPECT_FALSE(sink->clone_handle());
}

TEST_F(SinkTest, ClosedOutputIsReportedNotFatal) {
    ::close(rd);
    // Closing the only read end breaks the pipe. A fresh descriptor then takes its place, so that
    // TearDown doesn't close the same number twice.
    rd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    auto r = sink->emit("clip-saving", nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("Broken pipe"), std::string::npos) << r.error();
}

TEST_F(SinkTest, TapsSeeEachEventInRegistrationOrderBeforeItsLine) {
    // Each tap records what had reached the output when it ran.
    std::vector<std::string> seen;
    // tap is captured by value because the loop variable is gone by the time emit runs the lambda;
    // seen is captured by reference and collects from both taps.
    for (const char* tap : {"first", "second"}) {
        register_event_tap([&, tap](std::string_view name, const Json& payload) {
            // output() empties the pipe, so a line written before the taps ran would show up after
            // "written:". Both entries end there, which proves that the line comes last.
            seen.push_back(std::string(tap) + " " + std::string(name) + " " + payload.dump() +
                           " written:" + output());
        });
    }
    ASSERT_TRUE(sink->emit("clip-saved", "/a.mp4").ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"first clip-saved \"/a.mp4\" written:",
                                              "second clip-saved \"/a.mp4\" written:"}));
    EXPECT_EQ(output(), "{\"event\":\"clip-saved\",\"payload\":\"/a.mp4\"}\n");
}

}  // namespace
}  // namespace vantle
