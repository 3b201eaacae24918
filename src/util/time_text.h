// Moments as text for the web service and the UI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantle {

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not zero (the fewest that hold them exactly), then "+00:00".
std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec);
// The same in local time, the offset written as ±hh:mm.
std::string rfc3339_local(std::int64_t sec, std::uint32_t nsec);

// An instant as seconds and nanoseconds since the epoch.
struct UnixInstant {
    std::int64_t sec = 0;
    std::uint32_t nsec = 0;
    friend auto operator<=>(const UnixInstant&, const UnixInstant&) = default;
};
// Reads an RFC 3339 date-time: "YYYY-MM-DD", "T" (or "t" or a blank), "HH:MM:SS", an
// optional fraction of up to 9 digits, then "Z" ("z") or an offset ±hh:mm. None for
// anything else, an impossible date or time included (a leap second is refused).
std::optional<UnixInstant> parse_rfc3339(std::string_view text);

}  // namespace vantle
