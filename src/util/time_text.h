// Moments as text for the web service and the UI.
#pragma once

#include <cstdint>
#include <string>

namespace vantle {

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9 digits only when the
// nanoseconds are not zero (the fewest that hold them exactly), then "+00:00".
std::string rfc3339_utc(std::int64_t sec, std::uint32_t nsec);
// The same in local time, the offset written as ±hh:mm.
std::string rfc3339_local(std::int64_t sec, std::uint32_t nsec);

}  // namespace vantle
