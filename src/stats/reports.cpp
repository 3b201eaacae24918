/*
 * Handles the command that submits a bug report or a message from the user. The arguments are read
 * when the command is called; building and sending happen later, in the work it returns. A kind of
 * "feedback" or "idea" takes the short route through feedback_body and post_bug_report, and
 * anything else goes to diagnostics_report. The helpers that replace home folders and user names,
 * check screenshots and name the system work on plain values, so they can be used without a
 * command.
 */
#include "stats/reports.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/args.h"
#include "core/log.h"
#include "platform/platform.h"
#include "stats/diagnostics.h"
#include "util/text.h"
#include "web/auth_state.h"
#include "web/service_client.h"

namespace vantle::stats {

using json::Json;

namespace {

constexpr std::size_t kNoteMaxChars = 2000;
constexpr std::size_t kErrorMessageChars = 200;
constexpr std::size_t kScreenshotsAtMost = 3;
// Base64 turns 3 bytes into 4 characters, so the byte limit below needs 2,097,152 characters; this
// limit lies 7 above that.
constexpr std::size_t kScreenshotTextMax = 2'097'159;
constexpr std::size_t kScreenshotBytesMax = 1'572'864;

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    // Unset, empty and badly encoded values all come back empty, so callers have one case to test.
    if (!v || !*v || !text::is_valid_utf8(v)) return {};
    return v;
}

// Every occurrence, left to right, without overlaps.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search text would match at the same place again and again without moving forward.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text.substr(at, hit - at));
        out.append(to);
    }
    out.append(text.substr(at));
    return out;
}

bool name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// The home folder only where it ends as a whole name ("/home/ann" is not a part of
// "/home/anna").
std::string replace_folder(std::string_view text, std::string_view folder, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = text.find(folder, at)) != std::string_view::npos;) {
        const std::size_t end = hit + folder.size();
        // In "/home/anna/x" the match for "/home/ann" is followed by "a", so it is copied
        // unchanged and the search goes on behind it. "/home/ann/x" becomes "[user-home]/x". The
        // folder must not be empty, or the search would not advance.
        if (end < text.size() && name_char(text[end])) {
            out.append(text.substr(at, end - at));
            at = end;
            continue;
        }
        out.append(text.substr(at, hit - at));
        out.append(to);
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

std::string login_name() {
    for (const char* var : {"USER", "LOGNAME"})
        if (auto v = env_text(var); !v.empty()) return v;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // The call can return 0 without finding an entry, hence the test of found. The name may point
    // into the local buffer, so it is returned as a string of its own.
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name &&
        text::is_valid_utf8(found->pw_name))
        return found->pw_name;
    return {};
}

// An absent kind equals neither text, so it gives false.
bool feedback_kind(const std::optional<std::string>& kind) { return kind == "feedback" || kind == "idea"; }

Result<Json> feedback_report(const ReportRequest& request, web::AuthShared& auth, EventSink& events) {
    auto body = feedback_body(request);
    if (!body.ok()) return body;
    VANTLE_TRY(post_bug_report(*body, auth, events));
    return Json(true);
}

CommandWork cmd_submit_bug_report(const Json& request, CommandContext& ctx) {
    ReportRequest parsed = read_report_request(request);
    // The work owns the parsed request and its own handles, so it does not depend on the arguments
    // or the context still being there when it runs.
    return [parsed = std::move(parsed), state = ctx.state, auth = ctx.auth, sink = ctx.sink](CommandReply& reply) {
        auto r = feedback_kind(parsed.kind) ? feedback_report(parsed, *auth, *sink)
                                            : diagnostics_report(parsed, state, *auth, *sink);
        if (r.ok()) reply.ok(std::move(r).value());
        else reply.err(r.error());
    };
}

}  // namespace

ReportRequest read_report_request(const Json& request) {
    ReportRequest r;
    // An unknown kind is dropped and the report becomes a diagnostics one. A kind that is set is
    // therefore one of the two feedback kinds.
    if (auto kind = arg_opt_text(request, "kind"); feedback_kind(kind)) r.kind = std::move(kind);
    r.user_note = arg_opt_text(request, "userNote");
    r.error_message = arg_text(request, "errorMessage");
    r.stack_trace = arg_opt_text(request, "stackTrace");
    r.shell_log = arg_opt_text(request, "shellLog");
    r.screenshots = arg_text_list(arg_value(request, "screenshots"));
    return r;
}

HomeNames home_names_of_environment() {
    HomeNames n;
    n.home = env_text("HOME");
    n.user = login_name();
    n.user_profile = env_text("USERPROFILE");
    n.user_name = env_text("USERNAME");
    return n;
}

std::string anonymise_home_paths(std::string_view text, const HomeNames& names) {
    std::string out(text);
    // Whole home folders go before single names. Otherwise "C:\Users\ann" followed by a backslash
    // would already read "C:\Users\[user]" and the profile folder would no longer match.
    if (!names.user_profile.empty()) {
        out = replace_all(out, names.user_profile, "[user-home]");
        // The same folder can also be written with forward slashes, as in "C:/Users/ann".
        out = replace_all(out, replace_all(names.user_profile, "\\", "/"), "[user-home]");
    }
    std::string_view home = names.home;
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" (or a relative one) would swallow every path.
    if (home.size() > 1 && home.front() == '/') out = replace_folder(out, home, "[user-home]");
    for (const std::string& n : {names.user_name, names.user}) {
        if (n.empty()) continue;
        // The separators on both sides keep the name "ann" from matching inside "anna".
        out = replace_all(out, "\\Users\\" + n + "\\", "\\Users\\[user]\\");
        out = replace_all(out, "/Users/" + n + "/", "/Users/[user]/");
    }
    // Catches paths under /home when the HOME variable is empty or names another folder.
    if (!names.user.empty()) out = replace_all(out, "/home/" + names.user + "/", "/home/[user]/");
    return out;
}

std::string anonymise_home_paths(std::string_view text) {
    return anonymise_home_paths(text, home_names_of_environment());
}

Status attach_screenshots(Json& body, const std::vector<std::string>& screenshots) {
    if (screenshots.empty()) return Ok();
    if (screenshots.size() > kScreenshotsAtMost) return Err("A report can carry 3 screenshots.");
    for (const auto& shot : screenshots) {
        // Tested before decoding, so an oversized text costs no decoding work.
        if (shot.size() > kScreenshotTextMax) return Err("A screenshot is too large to send.");
        const auto bytes = text::base64_decode(shot);
        if (!bytes) return Err("A screenshot could not be read.");
        // Still needed after the text check: 2,097,156 characters pass that one but can decode to
        // 1,572,867 bytes, 3 too many.
        if (bytes->size() > kScreenshotBytesMax) return Err("A screenshot is too large to send.");
        // A JPEG file starts with the bytes FF D8 FF. The length is tested first so the three
        // reads stay in range.
        if (bytes->size() < 3 || static_cast<unsigned char>((*bytes)[0]) != 0xFF ||
            static_cast<unsigned char>((*bytes)[1]) != 0xD8 || static_cast<unsigned char>((*bytes)[2]) != 0xFF)
            return Err("A screenshot could not be read.");
    }
    // Reached only when all of them passed, so an error leaves the body unchanged. The base64 text
    // is attached as it came.
    body["screenshots"] = screenshots;
    return Ok();
}

OsWords report_os_words() {
    const platform::MachineFacts f = platform::current_platform()->system->machine_facts();
    return {f.os_name.empty() ? std::string("Linux") : f.os_name, f.os_version};
}

Result<Json> feedback_body(const ReportRequest& request) {
    // Trimmed before both checks, so a note of blanks counts as empty and outer blanks do not use
    // up the limit.
    const std::string note(text::trim(request.user_note.value_or("")));
    if (note.empty()) return Err("Write something first.");
    if (text::char_count(note) > kNoteMaxChars) return Err("Your message is too long (max 2000 characters).");
    const OsWords os = report_os_words();
    // The kind is read without a test, so callers must have set it; feedback_report runs only when
    // it is. The error message is cut before its paths are replaced, so it can end up longer than
    // 200 characters: "[user-home]" is longer than "/home/ann".
    Json body = {{"app_version", PROGRAM_VERSION},
                 {"error_message", anonymise_home_paths(text::take_chars(request.error_message, kErrorMessageChars))},
                 {"kind", *request.kind},
                 {"os", os.os},
                 {"os_version", os.os_version},
                 {"user_note", note}};
    VANTLE_TRY(attach_screenshots(body, request.screenshots));
    return body;
}

Status post_bug_report(const Json& body, web::AuthShared& auth, EventSink& events) {
    // Without stored tokens the report is sent anonymously to the same path, so being signed in is
    // not required.
    if (web::auth_tokens_present(auth))
        return web::api_send_keep_session(auth, events, web::ApiMethod::Post, "/api/bug-reports", body);
    return web::api_send_anonymous(web::ApiMethod::Post, "/api/bug-reports", body);
}

void register_report_commands(CommandTable& table) {
    table.add_level1("submit_bug_report", &cmd_submit_bug_report);
}

}  // namespace vantle::stats
