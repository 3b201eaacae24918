// The capture-health and release-health tables that events and capture feed. Their
// files belong to the health reporting service (HealthService); the tables are kept
// in memory here between saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace vantle {

struct CaptureHealthRow {
    std::string name;
    std::uint64_t seconds = 0;
    std::uint32_t sessions = 0, stalls = 0, black = 0, frozen = 0, errors = 0;
};
struct CaptureHealthTable {
    std::mutex mu;
    std::map<std::string, CaptureHealthRow> rows;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> session;
    std::set<std::string> excluded;
};
CaptureHealthTable& capture_health_table();
// Closes the current session into its row (whole seconds, saturating; nothing when
// `now` is before the start). Answers whether there was a session. Caller holds mu.
bool capture_health_close_session(CaptureHealthTable& t, std::chrono::steady_clock::time_point now);

struct ReleaseCounts {
    std::uint32_t starts = 0, saves = 0, save_failures = 0, capture_starts = 0,
                  capture_errors = 0;
};
struct ReleaseHealthTable {
    std::mutex mu;
    bool loaded = false;
    std::map<std::string, ReleaseCounts> versions;
};
ReleaseHealthTable& release_health_table();
// Removes the first versions in byte order other than the current one while the
// table holds more than `keep`.
void release_health_trim(ReleaseHealthTable& t, std::size_t keep);

// Empties both tables (tests).
void reset_health_tables_for_tests();

}  // namespace vantle
