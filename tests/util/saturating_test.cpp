/*
 * Checks that 64-bit add, subtract and multiply, and 32-bit add, stop at 0 or at the largest value
 * where plain unsigned arithmetic would wrap. One table of operand pairs goes through all three
 * 64-bit operations, so each row carries three expected results.
 */
#include "util/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantle {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

TEST(Saturating, StopsAtTheEndsInsteadOfWrapping) {
    struct Case {
        std::uint64_t a, b, add, sub, mul;
    };
    // The largest value is odd and divisible by 3. So its half plus its half and one gives it
    // exactly, and a third of it times 3 does too, with no overflow.
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {3, 4, 7, 0, 12},
        {4, 3, 7, 1, 12},
        {kMax, 0, kMax, kMax, 0},
        {0, kMax, kMax, 0, 0},
        {kMax, 1, kMax, kMax - 1, kMax},
        {kMax - 1, 1, kMax, kMax - 2, kMax - 1},
        {kMax / 2, kMax / 2 + 1, kMax, 0, kMax},
        {1ull << 32, 1ull << 32, 1ull << 33, 0, kMax},
        {(1ull << 32) - 1, (1ull << 32) + 1, 1ull << 33, 0, kMax},  // the product is exactly the largest
        {kMax / 3, 3, kMax / 3 + 3, kMax / 3 - 3, kMax},
        {kMax / 3 + 1, 3, kMax / 3 + 4, kMax / 3 - 2, kMax},  // one past: saturates
        {kMax / 3 + 1, 2, kMax / 3 + 3, kMax / 3 - 1, (kMax / 3 + 1) * 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sat_add(c.a, c.b), c.add) << c.a << " + " << c.b;
        EXPECT_EQ(sat_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
        EXPECT_EQ(sat_mul(c.a, c.b), c.mul) << c.a << " * " << c.b;
    }
    EXPECT_EQ(sat_add_u32(kMax32, 1), kMax32);
    EXPECT_EQ(sat_add_u32(kMax32 - 5, 5), kMax32);
    EXPECT_EQ(sat_add_u32(7, 8), 15u);
}

}  // namespace
}  // namespace vantle
