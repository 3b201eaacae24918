/*
 * Checks that parse_rfc3339 turns a date-time into seconds and nanoseconds since 1970 in UTC, and
 * refuses anything incomplete, out of range or surrounded by extra characters.
 */
#include <gtest/gtest.h>

#include "util/time_text.h"

namespace vantle {
namespace {

TEST(Rfc3339Reader, ReadsWhatTheWriterAndTheServiceWrite) {
    struct Case {
        const char* text;
        std::int64_t sec;
        std::uint32_t nsec;
    };
    // The three spellings of 1798588800 are one instant: 01:30 less an offset of +01:30, and 19:00
    // the day before plus five hours, both give midnight UTC.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2026-12-30T00:00:00Z", 1798588800, 0},
        {"2026-12-30t01:30:00+01:30", 1798588800, 0},
        {"2026-12-29 19:00:00-05:00", 1798588800, 0},
        {"2024-02-29T12:00:00.5Z", 1709208000, 500'000'000},
        {"2024-02-29T12:00:00.123456789z", 1709208000, 123'456'789},
        {"1969-12-31T23:59:59Z", -1, 0},
    };
    for (const auto& c : cases) {
        const auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->sec, c.sec) << c.text;
        EXPECT_EQ(t->nsec, c.nsec) << c.text;
    }
    // Writer and reader must agree below the second too: 1000 ns has to survive the round trip.
    const auto round = parse_rfc3339(rfc3339_utc(1798588800, 1000));
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, (UnixInstant{1798588800, 1000}));
}

TEST(Rfc3339Reader, RefusesWhatIsNotADateTime) {
    // Near misses matter most: 2025 has no 29 February, second 60 is refused, and ten fraction
    // digits are one more than the nine accepted above.
    for (const char* bad : {"", "2026-12-30", "2026-12-30T00:00:00", "2026-12-30T00:00:00+0100",
                            "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-12-30T24:00:00Z",
                            "2026-12-30T23:59:60Z", "2026-12-30T00:00:00.Z", "2026-12-30T00:00:00.1234567890Z",
                            "2026-12-30T00:00:00Z ", "x2026-12-30T00:00:00Z", "never"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace vantle
