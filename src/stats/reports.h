// Feedback and bug reports: the one command `submit_bug_report`, whose `kind`
// "feedback" or "idea" sends a short feedback report and anything else a bug report
// with the diagnostics (`stats/diagnostics.h`). Both go as one POST to
// "/api/bug-reports", with the bearer token when signed in and anonymously otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_context.h"
#include "core/command_table.h"
#include "util/result.h"

namespace vantle::stats {

// The request's keys, as the UI sends them.
struct ReportRequest {
    std::optional<std::string> kind;  // "feedback" or "idea"; none for a bug report
    std::optional<std::string> user_note;
    std::string error_message;
    std::optional<std::string> stack_trace;
    std::optional<std::string> shell_log;
    std::vector<std::string> screenshots;  // base64 JPEGs, as sent
};
ReportRequest read_report_request(const json::Json& request);

// The names a report must not carry: the home folder and the login name, from the
// environment (HOME, USER / the account's name, and the Windows variables).
struct HomeNames {
    std::string home;          // "/home/ann"
    std::string user;          // "ann"
    std::string user_profile;  // Windows: "C:\Users\ann"
    std::string user_name;     // Windows: "ann"
};
HomeNames home_names_of_environment();
// The home folder becomes "[user-home]"; the login name inside "/home/N/",
// "/Users/N/" and "\Users\N\" becomes "[user]".
std::string anonymise_home_paths(std::string_view text, const HomeNames& names);
std::string anonymise_home_paths(std::string_view text);

// Checks the screenshots (at most 3, base64 JPEGs of at most 1.5 MiB) and sets the
// body's `screenshots` when there are any.
Status attach_screenshots(json::Json& body, const std::vector<std::string>& screenshots);

// The kernel's name and the system's version, as every report carries them.
struct OsWords {
    std::string os;
    std::string os_version;
};
OsWords report_os_words();

// The feedback body (checks first, nothing sent when one fails).
Result<json::Json> feedback_body(const ReportRequest& request);
// Sends a finished body: signed in with the token (a surviving 401 keeps the session),
// else without one.
Status post_bug_report(const json::Json& body, web::AuthShared& auth, EventSink& events);

void register_report_commands(CommandTable& table);

}  // namespace vantle::stats
