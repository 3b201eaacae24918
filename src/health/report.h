// The health switch and the health report.
//
// `apply_health_setting` turns all health collection on or off from the setting
// `share_capture_health`: the release-health counters, the capture-health rows and the
// first steps' waiting list. The report sends the capture-health rows, the waiting
// first steps and the release-health counters in one anonymous POST to the service
// host and, when the service accepts it, subtracts what was sent: what was added
// meanwhile stays for the next report. Nothing here reaches the command channel.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "health/tables.h"

namespace vantle {

struct Settings;

void apply_health_setting(const Settings& settings);

// One report cycle; the delay until the next one (six hours, or one hour after a
// failed send).
std::chrono::seconds health_report_cycle();

using CaptureRowsSent = std::vector<std::pair<std::string, CaptureHealthRow>>;
using ReleaseRowsSent = std::vector<std::pair<std::string, ReleaseCounts>>;

// The report's compact body (members of every object in byte order).
std::string health_report_body(const CaptureRowsSent& rows, const std::vector<std::string>& steps,
                               const ReleaseRowsSent& release);
// Sends the report on a private runtime; whether the service accepted it (2xx).
bool send_health_report(const CaptureRowsSent& rows, const std::vector<std::string>& steps,
                        const ReleaseRowsSent& release);
// POST `<origin>/api/capture-health` with the body; false without a client, on a
// transport error or time-out, or for a status outside 200..299.
bool post_health_report(const std::string& origin, const std::string& body);

}  // namespace vantle
