#include "util/time_text.h"

#include <fmt/format.h>

#include <ctime>
#include <iterator>

namespace vantle {

namespace {

std::string rfc3339_at(std::int64_t sec, std::uint32_t nsec, bool utc) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm{};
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
    const long a = off < 0 ? -off : off;
    fmt::format_to(to, "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out;
}

}  // namespace

std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec) { return rfc3339_at(sec, nsec, true); }

std::string rfc3339_local(std::int64_t sec, std::uint32_t nsec) { return rfc3339_at(sec, nsec, false); }

}  // namespace vantle
