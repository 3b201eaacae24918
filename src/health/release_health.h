// Release health: per app version, how often the daemon started, the UI booted a page,
// saves and captures went right or wrong, which encoders ran and how self-updates went.
// The table (health/tables.h) is written to `release-health.json` in the configuration
// folder after every change; the health report sends it and subtracts what the
// service accepted.
//
// Counting happens only while sharing is on (`release_health_switch`) and never in
// test-recorder mode. Every failure here is silent. Any thread may count; the table's
// lock is the innermost of all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "health/tables.h"

namespace vantle {

enum class UpdateCounter {
    update_staged,
    update_applied,
    update_installed,
    update_waited_game,
    update_landed,
    update_failed,
};

// Raises one counter of the current version's row (creating the row, keeping at most
// four versions) and rewrites the file.
void release_health_add(std::uint32_t ReleaseCounts::*counter);
// Raises an encoder label's entry (created at 0 first).
void release_health_add(std::string_view encoder_label);
void release_health_bump(UpdateCounter counter);

// The body of `page_booted`: only the first one of a run can count.
void count_page_boot();

// Switches counting on (loading the file when it was off or the table is absent) or
// off (dropping the table and deleting the file).
void release_health_switch(bool on);

// `release-health.json` in the configuration folder; none without one.
std::optional<std::filesystem::path> release_health_path();
// Writes the table to the file. The caller holds the table's lock.
void release_health_save();

// The file's compact text for some rows, and the reading of one (anything that is not a
// valid table reads as an empty one).
std::string release_health_text(const std::map<std::string, ReleaseCounts>& rows);
std::map<std::string, ReleaseCounts> read_release_health(std::string_view text);

namespace release_health_testing {
// Forgets that a page boot was seen in this run.
void reset_page_boot();
}  // namespace release_health_testing

}  // namespace vantle
