#include "util/late_set_up.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace vantle {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a set-up got: a numbered resource, counted when it is released.
struct Held {
    int number = 0;
    bool good = true;
    std::atomic<int>* released = nullptr;  // null once moved from

    Held(int n, bool g, std::atomic<int>* r) : number(n), good(g), released(r) {}
    Held(Held&& other) noexcept
        : number(other.number), good(other.good), released(std::exchange(other.released, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
        if (released != nullptr) ++*released;
    }
};

// A set-up that waits at a gate the test opens, with what it did recorded.
struct Server {
    std::latch gate{1};
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> released{0};
    std::atomic<int> off_callers_thread{0};
    bool good = true;

    LateSetUp<Held>::Ask ask(std::string about, Clock::time_point deadline) {
        const auto caller = std::this_thread::get_id();
        return {
            .about = std::move(about),
            .set_up =
                [this, caller] {
                    const int n = ++started;
                    const int now_running = ++running;
                    int most = most_running.load();
                    while (most < now_running && !most_running.compare_exchange_weak(most, now_running)) {
                    }
                    if (std::this_thread::get_id() != caller && current_thread_name() == "late-set-up-test")
                        ++off_callers_thread;
                    gate.wait();
                    --running;
                    return Held(n, good, &released);
                },
            .serves = [](const Held& h) { return h.good; },
            .no_thread = [](const std::string& why) { return "no thread: " + why; },
            .late = [](const std::string& about) { return "late: " + about; },
            .deadline = deadline,
        };
    }
};

std::string taken(Result<Held> r) {
    if (!r.ok()) return r.error();
    return std::to_string(r->number) + (r->good ? " good" : " bad");
}

// The set-up's result goes to the caller that waited for it, good or bad.
TEST(LateSetUp, AnAnswerInTimeGoesToItsCaller) {
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good);
        LateSetUp<Held> set_ups("late-set-up-test");
        Server server;
        server.good = good;
        server.gate.count_down();
        EXPECT_EQ(taken(set_ups.take(server.ask("first", Clock::now() + 60s))), good ? "1 good" : "1 bad");
        EXPECT_EQ(server.started.load(), 1);
        EXPECT_EQ(server.off_callers_thread.load(), 1);
        EXPECT_EQ(server.released.load(), 1);  // by the caller, once it dropped it
    }
}

// A set-up that outlives its callers' waits finishes alone; the next caller takes what it
// got when it is still good, else it is released and a fresh set-up runs. While it runs,
// later callers wait for it rather than starting another.
TEST(LateSetUp, ALateAnswerServesTheNextCallerWhenStillGoodElseIsReleased) {
    for (const bool good : {true, false}) {
        SCOPED_TRACE(good);
        LateSetUp<Held> set_ups("late-set-up-test");
        Server server;
        server.good = good;
        EXPECT_EQ(taken(set_ups.take(server.ask("first", Clock::now()))), "late: first");
        // The second caller waits for the first one's set-up, not one of its own.
        EXPECT_EQ(taken(set_ups.take(server.ask("second", Clock::now()))), "late: first");
        server.gate.count_down();
        ASSERT_TRUE(set_ups.wait_idle(Clock::now() + 60s));
        EXPECT_EQ(server.started.load(), 1);
        EXPECT_EQ(server.released.load(), 0);
        {
            auto next = set_ups.take(server.ask("third", Clock::now() + 60s));
            EXPECT_EQ(taken(std::move(next)), good ? "1 good" : "2 bad");
        }
        EXPECT_EQ(server.started.load(), good ? 1 : 2);
        EXPECT_EQ(server.released.load(), good ? 1 : 2);
        EXPECT_EQ(server.most_running.load(), 1);
    }
}

// Callers that come while a set-up runs never start a second one: each gets a result of
// its own, from set-ups that ran one after another.
TEST(LateSetUp, CallersTogetherRunOneSetUpAtATime) {
    LateSetUp<Held> set_ups("late-set-up-test");
    Server server;
    constexpr int kCallers = 4;
    std::latch calling(kCallers);
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            calling.count_down();
            got[i] = taken(set_ups.take(server.ask("caller", Clock::now() + 60s)));
        });
    calling.wait();
    server.gate.count_down();
    for (auto& t : callers) t.join();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"1 good", "2 good", "3 good", "4 good"}));
    EXPECT_EQ(server.most_running.load(), 1);
    EXPECT_EQ(server.released.load(), kCallers);
}

}  // namespace
}  // namespace vantle
