/*
 * Turns epoch seconds plus nanoseconds into RFC 3339 text and back. Both writers go through one
 * formatter and differ only in which calendar conversion it uses and which offset it prints. The
 * reader walks the text once with a cursor, checks the ranges before doing any date arithmetic,
 * and subtracts the offset to land on UTC seconds.
 */
#include "util/time_text.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace vantle {

namespace {

std::string rfc3339_at(std::int64_t sec, std::uint32_t nsec, bool utc) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
    // The conversion returns null when the year does not fit `tm`; the epoch's text then stands
    // in, so the caller still gets a well-formed date.
    if (!(utc ? ::gmtime_r(&t, &tm) : ::localtime_r(&t, &tm))) return "1970-01-01T00:00:00+00:00";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    auto to = std::back_inserter(out);
    if (nsec != 0) {
        if (nsec % 1'000'000 == 0) fmt::format_to(to, ".{:03}", nsec / 1'000'000);
        else if (nsec % 1'000 == 0) fmt::format_to(to, ".{:06}", nsec / 1'000);
        else fmt::format_to(to, ".{:09}", nsec);
    }
    const long off = utc ? 0 : tm.tm_gmtoff;
    // The sign is taken off before dividing, so -12600 gives 3 hours and 30 minutes and prints as
    // "-03:30".
    const long a = off < 0 ? -off : off;
    fmt::format_to(to, "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out;
}

}  // namespace

std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec) { return rfc3339_at(sec, nsec, true); }

std::string rfc3339_local(std::int64_t sec, std::uint32_t nsec) { return rfc3339_at(sec, nsec, false); }

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01, y is 1969, era
    // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<UnixInstant> parse_rfc3339(std::string_view t) {
    std::size_t at = 0;
    auto digits = [&](std::size_t n) -> std::optional<unsigned> {
        if (at + n > t.size()) return std::nullopt;
        unsigned v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = t[at + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        at += n;
        return v;
    };
    // Moves the cursor only on a match, so a failed try for "Z" below leaves the sign in place for
    // the offset branch.
    auto expect = [&](std::string_view any) {
        if (at >= t.size() || any.find(t[at]) == std::string_view::npos) return false;
        ++at;
        return true;
    };
    const auto year = digits(4);
    if (!year || !expect("-")) return std::nullopt;
    const auto month = digits(2);
    if (!month || !expect("-")) return std::nullopt;
    const auto day = digits(2);
    if (!day || !expect("Tt ")) return std::nullopt;
    const auto hour = digits(2);
    if (!hour || !expect(":")) return std::nullopt;
    const auto minute = digits(2);
    if (!minute || !expect(":")) return std::nullopt;
    const auto second = digits(2);
    if (!second) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
    // Must follow the month check, which keeps the index inside the table.
    const unsigned month_days = kDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
    if (*day > month_days || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    std::uint32_t nsec = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        std::size_t n = 0;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            if (n < 9) nsec = nsec * 10 + static_cast<std::uint32_t>(t[at] - '0');
            ++n;
            ++at;
        }
        if (n == 0 || n > 9) return std::nullopt;
        // Scales to nanoseconds: ".5" reads as 5, and eight more tens make 500000000.
        for (std::size_t i = n; i < 9; ++i) nsec *= 10;
    }
    std::int64_t offset = 0;
    if (expect("Zz")) {
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        const bool minus = t[at] == '-';
        ++at;
        const auto oh = digits(2);
        if (!oh || !expect(":")) return std::nullopt;
        const auto om = digits(2);
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset = (minus ? -1 : 1) * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    // Anything left after the zone makes the whole text invalid.
    if (at != t.size()) return std::nullopt;
    // Local time minus its offset is UTC: 12:00:00+02:00 becomes 10:00:00.
    const std::int64_t sec = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                             offset;
    return UnixInstant{sec, nsec};
}

}  // namespace vantle
