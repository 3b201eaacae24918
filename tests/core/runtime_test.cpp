#include "core/runtime.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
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

// Counts arrivals; `wait_all` is true once `n` have arrived (false after a deadline far
// beyond any machine's slowness, so a fault fails the test instead of hanging it).
class Rendezvous {
public:
    explicit Rendezvous(std::size_t n) : n_(n) {}
    void arrive() {
        std::lock_guard<std::mutex> lk(mu_);
        ++arrived_;
        cv_.notify_all();
    }
    bool wait_all() {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return arrived_ >= n_; });
    }
    // Arrives, then waits for the others.
    bool arrive_and_wait_all() {
        arrive();
        return wait_all();
    }

private:
    const std::size_t n_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t arrived_ = 0;
};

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

// Spawned work that blocks (a code exchange against a service that hangs) holds up no
// later spawned work: a worker is started for it when every worker is busy.
TEST(Runtime, SpawnedWorkDoesNotWaitBehindBlockedWork) {
    auto rt = Runtime::create(1, "test-pool");
    ASSERT_TRUE(rt.ok()) << rt.error();
    constexpr std::size_t kTasks = 4;
    Rendezvous all_running(kTasks);
    std::latch release(1);
    std::atomic<int> met{0};
    for (std::size_t i = 0; i < kTasks; ++i)
        (*rt)->spawn([&] {
            if (all_running.arrive_and_wait_all()) met.fetch_add(1);
            release.wait();
        });
    EXPECT_TRUE(all_running.wait_all());
    release.count_down();
    rt->reset();  // joins every worker, the extra ones too
    EXPECT_EQ(met.load(), static_cast<int>(kTasks));
}

// Extra workers end after their keep-alive; at the limit, spawned work waits for a
// worker to free.
TEST(Runtime, ExtraWorkersAreLimitedAndEndWhenIdle) {
    auto rt = Runtime::create(1, "test-pool", Runtime::Limits{1, std::chrono::milliseconds(20)});
    ASSERT_TRUE(rt.ok()) << rt.error();
    Runtime& pool = **rt;
    Rendezvous two_running(2);
    std::latch release(1);
    std::latch all_done(3);
    for (int i = 0; i < 3; ++i)
        pool.spawn([&] {
            two_running.arrive();
            release.wait();
            all_done.count_down();
        });
    EXPECT_TRUE(two_running.wait_all());
    EXPECT_EQ(pool.thread_count(), 2u);  // the steady one and one extra, no more
    release.count_down();
    all_done.wait();  // the third ran once a worker freed

    // The extra worker ends; the steady one stays and still runs work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool.thread_count() > 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(pool.thread_count(), 1u);
    std::latch ran(1);
    pool.spawn([&] { ran.count_down(); });
    ran.wait();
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
