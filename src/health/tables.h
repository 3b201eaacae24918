// The capture-health and release-health tables that events, capture and the updater
// feed. Each sits behind its own mutex; the operations that count, switch, save and
// report live in health/capture_health.h and health/release_health.h.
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
    bool all_zero() const {
        return seconds == 0 && sessions == 0 && stalls == 0 && black == 0 && frozen == 0 &&
               errors == 0;
    }
};
struct CaptureHealthTable {
    std::mutex mu;
    std::map<std::string, CaptureHealthRow> rows;
    // The running session: its key and the moment from which its time is not yet
    // credited.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> session;
    std::set<std::string> excluded;
};
CaptureHealthTable& capture_health_table();
// Closes the current session into its row (whole seconds, saturating; nothing when
// `now` is before the start). Answers whether there was a session. Caller holds mu.
bool capture_health_end_session(CaptureHealthTable& t, std::chrono::steady_clock::time_point now);

// One app version's counters. The member order is the file's.
struct ReleaseCounts {
    std::uint32_t starts = 0, page_boots = 0, saves = 0, save_failures = 0, capture_starts = 0,
                  capture_errors = 0, update_staged = 0, update_applied = 0,
                  update_installed = 0, update_waited_game = 0, update_landed = 0,
                  update_failed = 0, encoder_fallbacks = 0;
    std::map<std::string, std::uint32_t> encoders;
    bool operator==(const ReleaseCounts&) const = default;
    bool all_zero() const;
};
// The thirteen plain counters with their names, in file order.
struct ReleaseCounterField {
    const char* name;
    std::uint32_t ReleaseCounts::*member;
};
inline constexpr ReleaseCounterField kReleaseCounters[] = {
    {"starts", &ReleaseCounts::starts},
    {"page_boots", &ReleaseCounts::page_boots},
    {"saves", &ReleaseCounts::saves},
    {"save_failures", &ReleaseCounts::save_failures},
    {"capture_starts", &ReleaseCounts::capture_starts},
    {"capture_errors", &ReleaseCounts::capture_errors},
    {"update_staged", &ReleaseCounts::update_staged},
    {"update_applied", &ReleaseCounts::update_applied},
    {"update_installed", &ReleaseCounts::update_installed},
    {"update_waited_game", &ReleaseCounts::update_waited_game},
    {"update_landed", &ReleaseCounts::update_landed},
    {"update_failed", &ReleaseCounts::update_failed},
    {"encoder_fallbacks", &ReleaseCounts::encoder_fallbacks},
};

struct ReleaseHealthTable {
    std::mutex mu;
    // Whether the table is present: loaded by switching sharing on, dropped by
    // switching it off. Nothing counts while it is absent.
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
