#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace vantle {
namespace {

// Code without a Clock of its own reads the installed one, and a later install takes over.
TEST(CoreClock, ReadsTheInstalledClock) {
    auto manual = std::make_shared<platform::ManualClock>();
    install_clock(manual);
    const auto mono = now_mono();
    const auto wall = now_wall();
    EXPECT_EQ(mono, manual->now());
    EXPECT_EQ(wall, manual->wall_now());
    manual->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(now_mono() - mono, std::chrono::milliseconds(1500));
    const timespec ts = now_wall_timespec();
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(manual->wall_now().time_since_epoch());
    EXPECT_EQ(ts.tv_sec, since.count() / 1'000'000'000);
    EXPECT_EQ(ts.tv_nsec, since.count() % 1'000'000'000);

    // Back to the machine's clocks for whatever runs after this test in the process.
    install_clock(platform::system_clock());
    const auto before = std::chrono::system_clock::now();
    const auto read = now_wall();
    EXPECT_GE(read, before);
}

}  // namespace
}  // namespace vantle
