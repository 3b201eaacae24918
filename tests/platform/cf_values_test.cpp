/*
 * Checks that reading a value as text or an integer gives nullopt for null, wrong types, oversized
 * text and inexact numbers.
 */
#include "platform/cf_values.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::platform {
namespace {

using json::Json;

TEST(CfValues, TextsAndNumbers) {
    EXPECT_EQ(cfstring_to_string(nullptr), std::nullopt);
    Json n = 5;
    EXPECT_EQ(cfstring_to_string(&n), std::nullopt);
    // The explicit length keeps the embedded NUL, where the result must end.
    Json s = std::string("ab\0cd", 5);
    EXPECT_EQ(cfstring_to_string(&s), "ab");
    // Splitting the literal stops b joining the hex escape.
    Json bad = std::string("a\xff" "b");
    EXPECT_EQ(cfstring_to_string(&bad), "a\xEF\xBF\xBD" "b");
    // 3 × 349,525 = 1,048,575, one below 1 MiB.
    Json just_under = std::string(349525, 'x');
    Json at_limit = std::string(349526, 'x');  // 3 × 349,526 ≥ 1 MiB
    EXPECT_TRUE(cfstring_to_string(&just_under));
    EXPECT_EQ(cfstring_to_string(&at_limit), std::nullopt);
    Json whole = 3.0, frac = 3.5, big = 1e300;
    EXPECT_EQ(cf_i64(&whole), 3);
    EXPECT_EQ(cf_i64(&frac), std::nullopt);
    EXPECT_EQ(cf_i64(&big), std::nullopt);
}

}  // namespace
}  // namespace vantle::platform
