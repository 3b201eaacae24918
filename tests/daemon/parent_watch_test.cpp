/*
 * Checks the polling of wait_for_parent_change, which waits on the given clock, asks a callback
 * for the parent's pid and returns once the answer differs from the pid it was given. The manual
 * clock moves with those waits, so the tests take no real time.
 */
#include "daemon/parent_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace vantle {
namespace {

using namespace std::chrono_literals;

TEST(ParentWatch, ChecksEveryTwoSecondsUntilTheParentChanges) {
    platform::ManualClock clock;
    const auto start = clock.now();
    std::vector<std::chrono::nanoseconds> checks;
    // Three unchanged answers and then a new one give checks at 2, 4, 6 and 8 s, the first after a
    // full interval. A fifth check would make at() throw.
    std::vector<pid_t> parents = {4242, 4242, 4242, 1};
    std::size_t next = 0;
    wait_for_parent_change(4242, clock, [&] {
        checks.push_back(clock.now() - start);
        return parents.at(next++);
    });
    EXPECT_EQ(checks, (std::vector<std::chrono::nanoseconds>{2s, 4s, 6s, 8s}));
}

TEST(ParentWatch, AnyOtherParentCountsAsGone) {
    // A subreaper (not init) may become the new parent.
    platform::ManualClock clock;
    int reads = 0;
    wait_for_parent_change(4242, clock, [&] {
        ++reads;
        return pid_t{777};
    });
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vantle
