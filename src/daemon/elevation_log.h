// The elevation log: a small log of its own for the command-line switches that answer
// without starting the daemon. It lives in the private per-user folder as
// "vantle-elevation.log" (set aside as "vantle-elevation.prev.log" past 8 MiB).
#pragma once

#include <cstdint>
#include <string_view>

namespace vantle {

// A file larger than this is set aside before the next line is written.
inline constexpr std::uint64_t ELEVATION_LOG_LIMIT = 8'388'608;

// Appends "[{date time.mmm}] [{label}] [pid={pid}] {message}" to the elevation log and
// echoes "[vantle/{label}] {message}" on standard error. Never fails: every error is
// ignored.
void elevation_log(std::string_view label, std::string_view message);

}  // namespace vantle
