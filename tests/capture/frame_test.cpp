#include "capture/frame.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;

TEST(FramePool, RecyclesBuffersOfTheSameSize) {
    FramePool pool(2);
    const std::uint8_t* first_mem;
    {
        auto w = pool.acquire(64);
        first_mem = w.data();
        FrameRef a = std::move(w).freeze();
        FrameRef b = a;  // shared, not copied
        EXPECT_TRUE(a.same_buffer(b));
        EXPECT_EQ(a.use_count(), 2);
    }
    EXPECT_EQ(pool.allocations(), 1u);
    auto again = pool.acquire(64);
    EXPECT_EQ(again.data(), first_mem);
    EXPECT_EQ(pool.allocations(), 1u);
    auto other = pool.acquire(128);
    EXPECT_EQ(pool.allocations(), 2u);
}

TEST(FramePool, BuffersABurstLeftIdleGoOnceTheSteadyFlowNeedsNoneOfThem) {
    constexpr std::size_t kWindow = 10;
    // Pictures of 1080p NV12 size, so the release build's own pages are used too.
    constexpr std::size_t kBytes = 1920 * 1080 * 3 / 2;
    FramePool pool(8, kWindow);
    // A burst: four pictures in flight at once, then back in the pool.
    {
        std::vector<WritableFrame> burst;
        for (int i = 0; i < 4; ++i) burst.push_back(pool.acquire(kBytes));
    }
    EXPECT_EQ(pool.idle(), 4u);
    EXPECT_EQ(pool.allocations(), 4u);

    // The steady flow: the held picture and the next one, in turn.
    auto steady = [&](std::size_t n) {
        FrameRef held = pool.acquire(kBytes).freeze();
        for (std::size_t i = 1; i < n; ++i) held = pool.acquire(kBytes).freeze();
    };
    steady(kWindow - 1);  // the window the burst is in needed all four
    EXPECT_EQ(pool.idle(), 4u);
    steady(kWindow);
    // A window of the steady flow alone: the two it takes in turn stay, the two it never
    // needed went at the window's end.
    EXPECT_EQ(pool.idle(), 2u);
    const auto made = pool.allocations();
    steady(5 * kWindow);
    EXPECT_EQ(pool.idle(), 2u);
    EXPECT_EQ(pool.allocations(), made);  // the steady flow allocates nothing

    // A window with a burst in it keeps what the burst needed.
    {
        std::vector<WritableFrame> burst;
        for (int i = 0; i < 3; ++i) burst.push_back(pool.acquire(kBytes));
    }
    EXPECT_EQ(pool.allocations(), made + 1);
    steady(kWindow / 2);
    EXPECT_EQ(pool.idle(), 3u);

    // Without a window nothing idle goes.
    FramePool keeping(8, 0);
    {
        std::vector<WritableFrame> burst;
        for (int i = 0; i < 4; ++i) burst.push_back(keeping.acquire(64));
    }
    for (std::size_t i = 0; i < 3 * kWindow; ++i) (void)keeping.acquire(64);
    EXPECT_EQ(keeping.idle(), 4u);
}

TEST(FramePool, BuffersOutliveTheirPool) {
    FrameRef kept;
    {
        FramePool pool;
        auto w = pool.acquire(4);
        w.data()[0] = 42;
        kept = std::move(w).freeze();
    }
    EXPECT_EQ(kept.data()[0], 42);
    EXPECT_EQ(kept.size(), 4u);
}

StreamMessage frame_message(std::uint64_t ts) {
    StreamMessage m;
    m.frame.timestamp_ms = ts;
    return m;
}

TEST(FrameChannel, HoldsThreeAndDropsTheNewest) {
    auto [tx, rx] = FrameChannel::make(3);
    for (std::uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(tx.try_send(frame_message(i)), SendResult::Sent);
    EXPECT_EQ(tx.try_send(frame_message(4)), SendResult::Full);
    StreamMessage m;
    for (std::uint64_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
        EXPECT_EQ(m.frame.timestamp_ms, i);
    }
    EXPECT_EQ(rx.recv_for(1ms, m), FrameChannel::Receiver::Status::Timeout);
}

// A run that falls behind keeps the channel full; the stream's end must still reach it,
// after the pictures it holds.
TEST(FrameChannel, AFullChannelStillTakesTheStop) {
    for (std::size_t capacity : {std::size_t{3}, FrameChannel::kMaxCapacity}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = FrameChannel::make(capacity);
        for (std::uint64_t i = 1; i <= capacity; ++i) ASSERT_EQ(tx.try_send(frame_message(i)), SendResult::Sent);
        EXPECT_EQ(tx.try_send(frame_message(99)), SendResult::Full);
        StreamMessage stop;
        stop.kind = StreamMessage::Kind::Stopped;
        stop.reason = "The stream stopped.";
        EXPECT_EQ(tx.try_send(std::move(stop)), SendResult::Sent);
        StreamMessage m;
        for (std::uint64_t i = 1; i <= capacity; ++i) {
            ASSERT_EQ(rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
            EXPECT_EQ(m.kind, StreamMessage::Kind::Frame);
            EXPECT_EQ(m.frame.timestamp_ms, i);
        }
        ASSERT_EQ(rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
        EXPECT_EQ(m.kind, StreamMessage::Kind::Stopped);
        EXPECT_EQ(m.reason, "The stream stopped.");
        // Past the stop, frames get their usual room again.
        EXPECT_EQ(tx.try_send(frame_message(5)), SendResult::Sent);
    }
}

TEST(FrameChannel, ClosingEnds) {
    {
        auto [tx, rx] = FrameChannel::make(3);
        EXPECT_EQ(tx.try_send(frame_message(7)), SendResult::Sent);
        { auto gone = std::move(tx); }
        StreamMessage m;
        // What was sent before the close is still handed out.
        ASSERT_EQ(rx.recv_for(0ms, m), FrameChannel::Receiver::Status::Message);
        EXPECT_EQ(m.frame.timestamp_ms, 7u);
        EXPECT_EQ(rx.recv_for(50ms, m), FrameChannel::Receiver::Status::Closed);
    }
    {
        auto [tx, rx] = FrameChannel::make(3);
        { auto gone = std::move(rx); }
        EXPECT_EQ(tx.try_send(frame_message(1)), SendResult::Disconnected);
    }
    {
        // A waiting receiver wakes when the sender goes.
        auto [tx, rx] = FrameChannel::make(3);
        std::thread t([s = std::move(tx)]() mutable {
            std::this_thread::sleep_for(20ms);
            auto gone = std::move(s);
        });
        StreamMessage m;
        EXPECT_EQ(rx.recv_for(5s, m), FrameChannel::Receiver::Status::Closed);
        t.join();
    }
}

}  // namespace
}  // namespace vantle::capture
