#include "core/runtime.h"

#include <atomic>
#include <barrier>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/threads.h"

namespace vantle {
namespace {

TEST(DaemonRuntime, ConcurrentFirstCallsShareOneRuntime) {
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<Runtime*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &daemon_runtime();
        });
    for (auto& t : threads) t.join();
    for (Runtime* rt : seen) EXPECT_EQ(rt, seen[0]);
    EXPECT_GE(seen[0]->worker_count(), 2u);
}

TEST(DaemonRuntime, BlockOnRunsOnANamedWorkerAndGivesTheValue) {
    Runtime& rt = daemon_runtime();
    const auto caller = std::this_thread::get_id();
    auto [name, other_thread] = rt.block_on([&] {
        return std::make_pair(current_thread_name(), std::this_thread::get_id() != caller);
    });
    EXPECT_EQ(name, "vantle-runtime");
    EXPECT_TRUE(other_thread);

    int side = 0;
    rt.block_on([&] { side = 42; });  // void work
    EXPECT_EQ(side, 42);

    // Move-only work and values.
    auto p = std::make_unique<int>(7);
    auto back = rt.block_on([p = std::move(p)]() mutable { return std::move(p); });
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, 7);
}

TEST(DaemonRuntime, BlockOnRethrowsTheWorksException) {
    EXPECT_THROW(daemon_runtime().block_on([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // The pool is still usable afterwards.
    EXPECT_EQ(daemon_runtime().block_on([] { return 1; }), 1);
}

TEST(Runtime, NestedBlockOnFromAWorkerDoesNotDeadlock) {
    auto rt = Runtime::create(1, "test-pool");
    ASSERT_TRUE(rt.ok()) << rt.error();
    Runtime& pool = **rt;
    EXPECT_EQ(pool.block_on([&] { return pool.block_on([] { return 5; }) + 1; }), 6);
}

TEST(Runtime, SpawnedTasksRunAndAPanicDoesNotStopTheWorkers) {
    auto rt = Runtime::create(2, "test-pool");
    ASSERT_TRUE(rt.ok()) << rt.error();
    constexpr int kTasks = 50;
    std::latch done(kTasks);
    std::atomic<int> ran{0};
    (*rt)->spawn([] { throw std::runtime_error("task failed"); });
    for (int i = 0; i < kTasks; ++i)
        (*rt)->spawn([&] {
            ran.fetch_add(1);
            done.count_down();
        });
    done.wait();
    EXPECT_EQ(ran.load(), kTasks);
}

TEST(Runtime, DestructionRunsQueuedWork) {
    std::atomic<int> ran{0};
    {
        auto rt = Runtime::create(1, "test-pool");
        ASSERT_TRUE(rt.ok()) << rt.error();
        std::latch gate(1);
        (*rt)->spawn([&] { gate.wait(); });
        for (int i = 0; i < 10; ++i) (*rt)->spawn([&] { ran.fetch_add(1); });
        gate.count_down();
    }
    EXPECT_EQ(ran.load(), 10);
}

TEST(ThreadRuntime, RunsEverythingOnTheCallingThread) {
    auto rt = build_thread_runtime();
    ASSERT_TRUE(rt.ok()) << rt.error();
    const auto me = std::this_thread::get_id();
    std::vector<std::string> order;
    rt->spawn([&] {
        EXPECT_EQ(std::this_thread::get_id(), me);
        order.push_back("spawned");
    });
    rt->spawn([] { throw std::runtime_error("task failed"); });
    EXPECT_TRUE(order.empty());  // spawned work waits for the owner
    const int v = rt->block_on([&] {
        EXPECT_EQ(std::this_thread::get_id(), me);
        order.push_back("block_on");
        return 3;
    });
    EXPECT_EQ(v, 3);
    EXPECT_EQ(order, (std::vector<std::string>{"spawned", "block_on"}));
    EXPECT_THROW(rt->block_on([]() -> int { throw std::logic_error("x"); }), std::logic_error);
}

}  // namespace
}  // namespace vantle
