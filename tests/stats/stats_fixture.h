// A test-recorder root for the stats files, a manual clock for the stats day and a
// time zone of the test's choice.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "platform/clock.h"
#include "stats/hours.h"
#include "stats/streak.h"

namespace vantle::testing {

// The moment of a local date and time in the zone in force.
inline std::chrono::system_clock::time_point local_moment(int y, int mo, int d, int h, int mi, int s = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class StatsFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = ::getenv("TZ")) old_tz_ = tz;
        use_zone("UTC");
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        config_dir_testing::reset_for_tests();
        install_clock(clock);
        stats::hours_testing::reset_tracker();
        stats::streak_testing::reset_sent_days();
    }
    void TearDown() override {
        install_clock(platform::system_clock());
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        if (old_tz_) ::setenv("TZ", old_tz_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    static void use_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Moves the wall clock to a moment.
    void set_wall(std::chrono::system_clock::time_point t) { clock->jump_wall(t - clock->wall_now()); }
    std::filesystem::path config() const { return root.path() / "config" / "vantle"; }

    TempDir root;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();

private:
    std::optional<std::string> old_tz_;
};

}  // namespace vantle::testing
