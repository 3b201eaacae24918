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
