// Local API event streams fed by their tap.
#include "integrations/local_api/event_streams.h"

#include <gtest/gtest.h>

#include "core/tap_sink_fixture.h"

namespace vantle {
namespace {

using json::Json;

class EventStreamTapTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        // Open streams are shared by the whole process, so any left by an earlier test are closed
        // before the taps are registered.
        close_event_streams();
        local_api::register_event_taps();
    }
    void TearDown() override {
        close_event_streams();
        TapTest::TearDown();
    }
};

TEST_F(EventStreamTapTest, StreamEventsReachOpenStreamsAndDropClosedOnes) {
    std::vector<std::string> got;
    ASSERT_TRUE(add_event_stream([&](const std::string& t) { got.push_back(t); return true; }).ok());
    // This stream refuses its first event, and a refusal is what removes it; the count of one
    // further down shows that.
    ASSERT_TRUE(add_event_stream([](const std::string&) { return false; }).ok());
    (void)sink->emit("clip-saved", "/clips/a.mp4");
    (void)sink->emit("clip-saving", Json{{"seconds", 5}});  // not a stream event
    ASSERT_EQ(got.size(), 1u);
    // The data is JSON, hence the quotes around the path, and the blank line ends the event.
    EXPECT_EQ(got[0], "event: clip-saved\ndata: \"/clips/a.mp4\"\n\n");
    EXPECT_EQ(event_stream_count(), 1u);
    // Counting starts at 1 because the first stream is still open.
    for (std::size_t i = 1; i < kMaxEventStreams; ++i)
        ASSERT_TRUE(add_event_stream([](const std::string&) { return true; }).ok());
    auto full = add_event_stream([](const std::string&) { return true; });
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "too many event streams");
}

}  // namespace
}  // namespace vantle
