/*
 * Serves the time from one process-wide clock pointer, read without a lock, and falls back to the
 * standard clocks while it is null. Installing a clock first stores an owning handle in a list
 * that is never freed, then publishes the raw pointer.
 */
#include "core/clock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

namespace vantle {

namespace {

std::atomic<const platform::Clock*> g_clock{nullptr};

// Every installed clock is kept until exit: a reader may still hold the previous one.
void keep_alive(std::shared_ptr<const platform::Clock> clock) {
    static std::mutex* mu = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<const platform::Clock>>;
    std::lock_guard lk(*mu);
    kept->push_back(std::move(clock));
}

}  // namespace

platform::Clock::MonoTime now_mono() {
    if (const auto* c = g_clock.load(std::memory_order_acquire)) return c->now();
    return std::chrono::steady_clock::now();
}

platform::Clock::WallTime now_wall() {
    if (const auto* c = g_clock.load(std::memory_order_acquire)) return c->wall_now();
    return std::chrono::system_clock::now();
}

timespec now_wall_timespec() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_wall().time_since_epoch()).count();
    auto sec = ns / 1'000'000'000;
    auto rest = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // ns gives 0 s and -1 ns, which becomes -1 s and 999999999 ns.
    if (rest < 0) {
        rest += 1'000'000'000;
        --sec;
    }
    timespec ts{};
    ts.tv_sec = static_cast<std::time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest);
    return ts;
}

void install_clock(std::shared_ptr<const platform::Clock> clock) {
    if (!clock) return;
    const platform::Clock* raw = clock.get();
    keep_alive(std::move(clock));
    // The release store pairs with the acquire loads, so a reader sees a fully built clock.
    g_clock.store(raw, std::memory_order_release);
}

}  // namespace vantle
