// Handing a staged update to the update stager program, and the markers it leaves.
//
// The daemon never replaces its own files. When a payload is staged in the update
// cache, `apply_staged_update` hands it (once its signature verifies against the
// update key beside the program) to the stager program beside the executable, records
// the hand-off in `attempt.json`, leaves `.update-relaunch` for the next run and counts
// the outcome. After the stager ran, `.update-relaunch` and `.update-failed` in the
// configuration folder tell the next run how it went.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::updates {

// Set by a hand-off attempt, cleared only when the hand-off fails.
bool update_in_progress();

// Whether `attempt.json`'s text says `version` was handed over less than a day before
// `now_secs` (or at a time still to come).
bool attempt_is_recent(std::string_view attempt_json, const std::string& version, std::uint64_t now_secs);
// Whether `apply_staged_update`'s `deadline_ms` (counted only as a non-negative
// integer) lies before `now_ms`.
bool apply_deadline_passed(const json::Json& deadline_ms, std::uint64_t now_ms);

// `Vantle-Uninstall.exe`, else `uninstall.exe`, in the executable's folder.
Result<std::filesystem::path> find_update_stager();

// The error of `install_update`: this platform sends the user to the download page.
std::string install_update_refusal();

// Hands the staged payload of `version` over; the version handed off, none when
// nothing was (no stager, no cache, setting off, nothing staged, a game running, a
// recent attempt, a hand-off already in progress), or the error.
Result<std::optional<std::string>> updater_apply_staged(bool auto_update, bool game_running, bool hidden);
// Checks the payload's signature, records the hand-off in `attempt` (the version and the
// time, as `attempt_is_recent` reads them), writes
// the relaunch marker and starts the stager with `--update --payload <path>`, its
// standard error in `logs/update.log`. Nothing is left recorded when the payload is
// refused or the stager cannot start.
Status hand_off_update(const std::filesystem::path& payload, const std::string& version, bool hidden,
                       const std::filesystem::path& attempt);

Result<std::filesystem::path> update_failure_path();
Result<std::filesystem::path> update_relaunch_marker_path();

// `take_update_failure`: {"message": …} or null; the file is deleted.
json::Json read_update_failure();
enum class RelaunchMarker { none, hidden, as_it_was, other };
// Reads and deletes `.update-relaunch`.
RelaunchMarker take_update_relaunch_marker();
// `take_update_relaunch`: false, "hidden", "as-it-was" or true; a marker without a
// failure beside it counts as a landed update.
json::Json take_update_relaunch();

namespace hand_off_testing {
void reset_in_progress();
}  // namespace hand_off_testing

}  // namespace vantle::updates
