// The diagnostics of a bug report: what the UI sent (capped), the machine, the
// permissions the recorder needs, the daemon's state and main settings, recent log
// lines and the tails of the UI shell's and the daemon's logs. Apart from the
// screenshot checks and the sending, building it never fails: what cannot be found is
// null, empty or "unknown".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "platform/platform.h"
#include "stats/reports.h"
#include "util/result.h"

namespace vantle::stats {

// At most 65,536 bytes, cut at a character boundary, then "\n[truncated by client]".
std::string cap_report_text(std::string_view text);
// The last `max_lines` lines of the last `max_bytes` bytes of a file (the first, maybe
// partial, line dropped when the file was cut); none when it cannot be read.
std::optional<std::vector<std::string>> read_file_tail_lines(const std::filesystem::path& path,
                                                             std::size_t max_lines, std::size_t max_bytes);
// Drive paths become "<path>", the user's folder name after "/Users/", "\Users\",
// "/home/" and "/media/" becomes "<user>".
std::string scrub_log_paths(std::string_view text);
// The last 200 lines that fit `budget` bytes (each line counted with its line feed).
std::string fit_log_tail(std::string_view text, std::size_t budget);
// "--- <name> (last <n> lines) ---\n<text>", or "(not available)" for an empty text.
std::string log_section(std::string_view name, std::string_view text);

// The stack trace with the shell's and the daemon's log sections; none when there is
// neither a stack trace nor any log text.
std::optional<std::string> stack_trace_text(const std::optional<std::string>& stack_trace,
                                            const std::optional<std::string>& shell_log,
                                            const std::string& daemon_log_tail);

// Where the breadcrumbs come from: the log files (none when the log was never set up)
// and the in-memory ring.
struct LogSources {
    std::optional<std::filesystem::path> current;
    std::optional<std::filesystem::path> previous;
    std::vector<std::string> ring;
};
LogSources daemon_log_sources();
std::vector<std::string> breadcrumb_lines(const LogSources& logs, const HomeNames& names);
// The last 200 lines of the last 256 KiB of the current log, joined; empty without.
std::string daemon_log_tail(const LogSources& logs);

json::Json device_json(const platform::Platform& p);
// The daemon's side of a report; the backends are those the machine `p` names.
json::Json app_json(const DaemonState& st, const platform::Platform& p);

// The whole body (everything but the sending).
Result<json::Json> diagnostics_body(const ReportRequest& request, const StateHandle& state,
                                    const platform::Platform& p, const LogSources& logs, const HomeNames& names);
// `submit_bug_report` without a feedback kind: builds the body and sends it; true.
Result<json::Json> diagnostics_report(const ReportRequest& request, const StateHandle& state, web::AuthShared& auth,
                                      EventSink& events);

}  // namespace vantle::stats
