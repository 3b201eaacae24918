/*
 * Builds the JSON body of a bug report and sends it. `diagnostics_report` gathers the live
 * platform, log sources and home names; `diagnostics_body` caps the user's texts, collects device
 * and app facts, adds log lines and attaches the screenshots. Log text passes through two paths:
 * recent lines become breadcrumbs, and log tails are scrubbed of user paths and appended to the
 * stack trace within a byte budget. The shared state is locked only while the app section is
 * built, not during file reads or the upload.
 */
#include "stats/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "audio/audio_capture.h"
#include "audio/tracks.h"
#include "core/log.h"
#include "core/state.h"
#include "hotkeys/tap.h"
#include "core/settings_enums.h"
#include "settings/record.h"
#include "stats/git_sha.h"
#include "util/text.h"
#include "web/http_client.h"
#include "webcam/permissions.h"

namespace vantle::stats {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::size_t kReportTextCap = 65'536;
constexpr std::string_view kTruncatedMarker = "\n[truncated by client]";
// The line and byte limits apply together, and the tighter one wins. The running session gets
// twice the room of the previous one.
constexpr std::size_t kPreviousLogLines = 200, kPreviousLogBytes = 24'576;
constexpr std::size_t kCurrentLogLines = 400, kCurrentLogBytes = 49'152;
constexpr std::size_t kBreadcrumbsKept = 500;
constexpr std::size_t kTailLines = 200, kTailBytes = 262'144;
constexpr std::size_t kSectionLines = 200;
// The overhead is set aside for the section headings and blank lines, which the per-log budgets do
// not count.
constexpr std::size_t kStackTraceBudget = 98'304, kSectionOverhead = 256;

// Lines at "\n", a "\r" before it removed, no empty last line after a final "\n".
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Only a "\r" that belongs to a "\r\n" pair is dropped: "a\r\nb\r" gives "a" and "b\r".
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        at = last ? text.size() : end + 1;
    }
    return lines;
}

// Puts "\n" between lines but not after the last. A `from` at or past the end gives an empty
// string.
std::string join_lines(const std::vector<std::string>& lines, std::size_t from = 0) {
    std::string out;
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (i > from) out += '\n';
        out += lines[i];
    }
    return out;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

// ---- The path scrubber, over Unicode scalar values ----

bool scrub_stop(char32_t c, bool slashes) {
    // With `slashes` false a name runs on through separators and so covers a whole path; with true
    // it ends after one folder name.
    return text::is_unicode_whitespace(c) || c == U'"' || c == U'\'' || (slashes && (c == U'/' || c == U'\\'));
}

bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// The end of the name that starts at `from` (the next stop character or the end).
std::size_t name_end(const std::u32string& s, std::size_t from, bool slashes) {
    while (from < s.size() && !scrub_stop(s[from], slashes)) ++from;
    return from;
}

std::u32string scrub_drive_paths(const std::u32string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        // Needs a letter, ":", "\" and one more character that can belong to a path, so a bare
        // `C:\` at the end of the text stays. `open C:\a\b.txt failed` becomes `open <path>
        // failed`.
        if (ascii_letter(s[i]) && i + 3 < s.size() && s[i + 1] == U':' && s[i + 2] == U'\\' &&
            !scrub_stop(s[i + 3], false)) {
            out += U"<path>";
            i = name_end(s, i + 3, false);
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Whether the separator at `i` opens a "users" folder, in any ASCII case, closed by the same kind
// of separator. The seven characters are the two separators and the five letters, so the user's
// name starts at `i + 7`.
bool users_at(const std::u32string& s, std::size_t i) {
    static constexpr char32_t kUsers[] = U"users";
    if (i + 7 > s.size()) return false;
    for (std::size_t k = 0; k < 5; ++k) {
        char32_t c = s[i + 1 + k];
        if (c >= U'A' && c <= U'Z') c += 32;
        if (c != kUsers[k]) return false;
    }
    return s[i + 6] == s[i];
}

std::u32string scrub_user_folders(const std::u32string& s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        if ((s[i] == U'/' || s[i] == U'\\') && users_at(s, i) && i + 7 < s.size() && !scrub_stop(s[i + 7], true)) {
            // Copies the seven characters as they were, keeping their case and slashes, then
            // replaces only the name: `/Users/ann/x.log` becomes `/Users/<user>/x.log`.
            out.append(s, i, 7);
            out += U"<user>";
            i = name_end(s, i + 7, true);
            continue;
        }
        out += s[i++];
    }
    return out;
}

// Whether the "/" at `i` begins a path rather than continuing one. In `/srv/home/x` the second "/"
// follows a letter, so "home" there is an ordinary folder and is left alone.
bool starts_path(const std::u32string& s, std::size_t i) {
    if (i == 0) return true;
    const char32_t p = s[i - 1];
    const bool name = ascii_letter(p) || (p >= U'0' && p <= U'9') || p == U'-' || p == U'.' || p == U'_';
    if (!name) return true;
    // `/run/media/` is the exception, since user names follow it too. The `i >= 4` test keeps the
    // subtraction from wrapping below zero.
    return i >= 4 && s.compare(i - 4, 4, U"/run") == 0;
}

std::u32string scrub_home_folders(const std::u32string& s) {
    static constexpr std::u32string_view kHeads[] = {U"home/", U"media/"};
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        bool scrubbed = false;
        if (s[i] == U'/' && starts_path(s, i)) {
            for (std::u32string_view head : kHeads) {
                // The index of the name's first character: for `/home/ann` at `i` = 0 it is 0 + 1
                // + 5 = 6. The name is replaced only if it has at least one character.
                const std::size_t at = i + 1 + head.size();
                if (s.compare(i + 1, head.size(), head) == 0 && at < s.size() && !scrub_stop(s[at], true)) {
                    out.append(s, i, at - i);
                    out += U"<user>";
                    i = name_end(s, at, true);
                    scrubbed = true;
                    break;
                }
            }
        }
        // After a match `i` already points behind the name, so copying here as well would skip a
        // character's own check.
        if (!scrubbed) out += s[i++];
    }
    return out;
}

std::string from_u32(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) text::append_utf8(out, c);
    return out;
}

// True only for something below `/Applications`: the path must start at the root, and a further
// component must follow. `/Applications` alone is not enough.
bool in_applications(const std::string& executable) {
    if (executable.empty()) return false;
    const fs::path p(executable);
    auto it = p.begin();
    if (it == p.end() || *it != "/") return false;
    ++it;
    return it != p.end() && *it == "Applications" && std::next(it) != p.end();
}

// An empty fact means it is not known, which the report shows as null rather than as an empty
// text.
Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

const char* keyboard_access_label(std::uint8_t level) {
    switch (level) {
        case hotkeys::TAP_NONE: return "none";
        case hotkeys::TAP_LISTEN: return "listen";
        case hotkeys::TAP_FILTERING: return "full";
        default: return "not asked yet";
    }
}

// Custom games and excluded processes go out as counts, and the overlay monitor only as pinned or
// not, so their names stay out of the report. Unset limits become null.
Json settings_summary(const Settings& s) {
    const auto opt = [](const std::optional<std::uint32_t>& v) { return v ? Json(*v) : Json(nullptr); };
    return {{"buffer_seconds", s.buffer_seconds},
            {"custom_games_count", s.custom_games.size()},
            {"desktop_audio_enabled", s.desktop_audio_enabled},
            {"discord_rpc_enabled", s.discord_rpc_enabled},
            {"excluded_processes_count", s.excluded_processes.size()},
            {"fps", s.fps},
            {"game_audio_enabled", s.game_audio_enabled},
            {"game_detection_enabled", s.game_detection_enabled},
            {"hotkey", s.hotkey},
            {"max_disk_usage_gb", opt(s.max_disk_usage_gb)},
            {"max_resolution_height", opt(s.max_resolution_height)},
            {"microphone_enabled", s.microphone_enabled},
            {"notifications_enabled", s.notifications_enabled},
            {"output_per_game", s.output_per_game},
            {"overlay_monitor_pinned", s.overlay_monitor.has_value()},
            {"overlay_position", overlay_corner_to_json(s.overlay_position)},
            {"quality", quality_to_json(s.quality)},
            {"retention_days", opt(s.retention_days)},
            {"start_on_boot", s.start_on_boot}};
}

}  // namespace

// The cut falls on a character boundary, so the kept text may be a few bytes under the cap. The
// marker comes on top: a capped text can reach 65,536 + 22 = 65,558 bytes.
std::string cap_report_text(std::string_view text) {
    if (text.size() <= kReportTextCap) return std::string(text);
    std::string out(text::cut_at_boundary(text, kReportTextCap));
    out += kTruncatedMarker;
    return out;
}

// Reads the end of a file as lines, the oldest first. Nullopt means the file could not be opened
// or read, while an empty file gives an empty list; `breadcrumb_lines` treats both as nothing to
// show.
std::optional<std::vector<std::string>> read_file_tail_lines(const fs::path& path, std::size_t max_lines,
                                                             std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        return std::nullopt;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const bool cut = size > max_bytes;
    const std::uint64_t want = cut ? max_bytes : size;
    std::string bytes(static_cast<std::size_t>(want), '\0');
    std::size_t got = 0;
    // With 60,000 bytes in the file and a limit of 49,152, reading starts at 10,848.
    const off_t start = static_cast<off_t>(size - want);
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, start + static_cast<off_t>(got));
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        // The file may have shrunk since its size was taken; the later `resize` then drops the
        // unread zero bytes. Lines appended meanwhile are not read, because the length is fixed up
        // front.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    std::vector<std::string> lines = split_lines(text::lossy_utf8(bytes));
    // A cut usually lands inside a line, so the first piece is dropped as incomplete. A single
    // line longer than the limit therefore leaves nothing.
    if (cut && !lines.empty()) lines.erase(lines.begin());
    if (lines.size() > max_lines) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
    return lines;
}

// Works on whole characters, so the whitespace test also sees non-ASCII spaces, then converts back
// to UTF-8. Drive paths are replaced whole, while the other two passes hide only the user's folder
// name and keep the rest of the path readable.
std::string scrub_log_paths(std::string_view text) {
    return from_u32(scrub_home_folders(scrub_user_folders(scrub_drive_paths(text::to_u32(text::lossy_utf8(text))))));
}

// Drops whole lines from the front until the rest fits, counting one byte per line for its "\n".
// With budget 5, the lines "aaaa", "bb", "c" use 5 + 3 + 2 = 10; dropping the first leaves 5,
// giving "bb\nc". A last line too long for the budget goes as well, leaving an empty text.
std::string fit_log_tail(std::string_view text, std::size_t budget) {
    std::vector<std::string> lines = split_lines(text);
    std::size_t from = lines.size() > kSectionLines ? lines.size() - kSectionLines : 0;
    std::size_t used = 0;
    for (std::size_t i = from; i < lines.size(); ++i) used += lines[i].size() + 1;
    while (from < lines.size() && used > budget) used -= lines[from++].size() + 1;
    return join_lines(lines, from);
}

// The heading counts the lines in `text`, so it must be given the text after fitting, not the full
// log.
std::string log_section(std::string_view name, std::string_view text) {
    if (blank(text)) return "--- " + std::string(name) + " (last 0 lines) ---\n(not available)";
    return "--- " + std::string(name) + " (last " + std::to_string(split_lines(text).size()) + " lines) ---\n" +
           std::string(text);
}

std::optional<std::string> stack_trace_text(const std::optional<std::string>& stack_trace,
                                            const std::optional<std::string>& shell_log,
                                            const std::string& daemon_log_tail) {
    std::string shell = scrub_log_paths(shell_log.value_or(""));
    std::string daemon = scrub_log_paths(daemon_log_tail);
    // With no log text at all the trace is passed on as it came, and an absent trace stays absent
    // instead of turning into two empty sections.
    if (blank(shell) && blank(daemon)) return stack_trace;
    std::string out = stack_trace.value_or("");
    const std::size_t p = out.size();
    // Each log gets half of what the trace leaves: with no trace (98,304 - 256) / 2 = 49,024
    // bytes, with a capped one of 65,558 bytes 16,245. The comparison comes first because the
    // unsigned subtraction would wrap around for a longer trace.
    const std::size_t budget = p + kSectionOverhead > kStackTraceBudget ? 0 : (kStackTraceBudget - kSectionOverhead - p) / 2;
    if (p != 0) out += "\n\n";
    out += log_section("shell.log", fit_log_tail(shell, budget));
    out += "\n\n";
    out += log_section("vantle.log", fit_log_tail(daemon, budget));
    return out;
}

LogSources daemon_log_sources() {
    LogSources logs;
    // Without log paths the file fields stay unset; breadcrumbs then come from the ring alone, and
    // `daemon_log_tail` gives an empty text.
    if (auto paths = program_log_paths()) {
        logs.current = paths->current;
        logs.previous = paths->previous;
    }
    logs.ring = log_ring_snapshot();
    return logs;
}

std::vector<std::string> breadcrumb_lines(const LogSources& logs, const HomeNames& names) {
    std::vector<std::string> lines;
    if (!logs.current) {
        lines = logs.ring;
    } else {
        if (logs.previous) {
            auto prev = read_file_tail_lines(*logs.previous, kPreviousLogLines, kPreviousLogBytes);
            // The session markers are added only when the previous log has lines to set apart.
            if (prev && !prev->empty()) {
                lines.push_back("--- previous session ---");
                lines.insert(lines.end(), prev->begin(), prev->end());
                lines.push_back("--- this session ---");
            }
        }
        auto cur = read_file_tail_lines(*logs.current, kCurrentLogLines, kCurrentLogBytes);
        // The in-memory ring stands in when the current log is unreadable or empty, so this
        // session is still represented.
        if (cur && !cur->empty()) lines.insert(lines.end(), cur->begin(), cur->end());
        else lines.insert(lines.end(), logs.ring.begin(), logs.ring.end());
    }
    for (auto& l : lines) l = anonymise_home_paths(l, names);
    // Both logs at full length give 1 + 200 + 1 + 400 = 602 lines. The oldest 102 go: the first
    // marker and 101 lines of the previous session.
    if (lines.size() > kBreadcrumbsKept)
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kBreadcrumbsKept));
    return lines;
}

std::string daemon_log_tail(const LogSources& logs) {
    if (!logs.current) return {};
    auto lines = read_file_tail_lines(*logs.current, kTailLines, kTailBytes);
    return lines ? join_lines(*lines) : std::string();
}

Json device_json(const platform::Platform& p) {
    // Without a system backend the facts are default ones, and the empty texts among them become
    // null or "unknown" below.
    const platform::MachineFacts f = p.system ? p.system->machine_facts() : platform::MachineFacts{};
    const std::string brand(text::trim(f.cpu_brand));
    const std::string cores = std::to_string(f.cpu_count) + " cores";
    Json permissions = {
        {"camera", webcam::camera_permission_label(p, true)},
        {"keyboard", keyboard_access_label(hotkeys::tap_status())},
        {"microphone", webcam::camera_permission_label(p, false)},
        {"screen_recording",
         p.displays && p.displays->preflight_screen_capture_access() ? "allowed" : "not allowed"}};
    // The object keeps the key the service knows; it holds this system's facts.
    Json system = {{"build", text_or_null(f.kernel_release)},
                   {"chip", text_or_null(brand)},
                   {"in_applications", in_applications(f.executable)},
                   {"model", text_or_null(f.model)},
                   {"permissions", std::move(permissions)},
                   {"version", text_or_null(f.os_version)}};
    // Without a brand the cpu text is the core count alone. Memory is divided down to whole MiB,
    // so 8,000,000,000 bytes are reported as 7629.
    return {{"arch", f.arch.empty() ? std::string("unknown") : f.arch},
            {"cpu", brand.empty() ? cores : brand + " (" + cores + ")"},
            {"gpus", Json::array()},
            {"macos", std::move(system)},
            {"platform", "linux"},
            {"ram_available_mb", f.ram_available_bytes / 1'048'576},
            {"ram_total_mb", f.ram_total_bytes / 1'048'576}};
}

// Reads the state without locking it, so the caller must hold the state lock for the whole call.
Json app_json(const DaemonState& st, const platform::Platform& p) {
    Json game = nullptr;
    if (st.game) game = {{"executable", st.game->executable}, {"name", st.game->name}, {"pid", st.game->pid}};
    Json split = nullptr;
    // Stays null when there is no audio or it has no tracks, which keeps "not running" apart from
    // any wanted split.
    if (st.audio && st.audio->tracks()) split = st.audio->tracks()->taps_wanted;
#ifdef NDEBUG
    const char* profile = "release";
#else
    const char* profile = "debug";
#endif
    return {{"active_game", std::move(game)},
            {"audio_backend", p.audio_backend},
            {"audio_split", std::move(split)},
            {"build_profile", profile},
            {"capture_backend", p.capture_backend},
            {"capture_status", status_name_text(st.status)},
            {"elevated", false},
            {"git_sha", VANTLE_GIT_SHA},
            {"nvenc_direct_enabled", false},
            {"package", nullptr},
            {"selected_encoder", st.encoder_name ? Json(*st.encoder_name) : Json(nullptr)},
            {"settings", settings_summary(st.settings)},
            {"user_agent", web::daemon_user_agent()}};
}

Result<Json> diagnostics_body(const ReportRequest& request, const StateHandle& state, const platform::Platform& p,
                              const LogSources& logs, const HomeNames& names) {
    const std::string error_message = cap_report_text(request.error_message);
    std::optional<std::string> stack, note, shell;
    if (request.stack_trace) stack = cap_report_text(*request.stack_trace);
    if (request.user_note) note = cap_report_text(*request.user_note);
    if (request.shell_log) shell = cap_report_text(*request.shell_log);

    // Gathered before the lock is taken, so permission and machine queries do not hold up other
    // users of the state.
    Json device = device_json(p);
    Json app;
    {
        auto st = lock_or_recover(*state);
        app = app_json(*st, p);
    }
    std::vector<std::string> breadcrumbs = breadcrumb_lines(logs, names);
    // Takes the capped trace and shell log, since the budget inside is worked out from the trace's
    // length. Home names are replaced afterwards, over the joined text.
    const std::optional<std::string> trace = stack_trace_text(stack, shell, daemon_log_tail(logs));
    const platform::MachineFacts f = p.system ? p.system->machine_facts() : platform::MachineFacts{};

    Json body = {{"app", std::move(app)},
                 {"app_version", PROGRAM_VERSION},
                 {"breadcrumbs", std::move(breadcrumbs)},
                 {"device", std::move(device)},
                 {"error_message", anonymise_home_paths(error_message, names)},
                 {"os", f.os_name.empty() ? std::string("Linux") : f.os_name},
                 {"os_version", f.os_version},
                 {"stack_trace", trace ? Json(anonymise_home_paths(*trace, names)) : Json(nullptr)},
                 {"user_note", note ? Json(*note) : Json(nullptr)}};
    // Adds to the finished body; a failure here fails the report, so nothing is posted without the
    // screenshots that were asked for.
    VANTLE_TRY(attach_screenshots(body, request.screenshots));
    return body;
}

Result<Json> diagnostics_report(const ReportRequest& request, const StateHandle& state, web::AuthShared& auth,
                                EventSink& events) {
    auto body = diagnostics_body(request, state, *platform::current_platform(), daemon_log_sources(),
                                 home_names_of_environment());
    if (!body.ok()) return body;
    // A failed post returns its error, so the caller sees true only after the post has succeeded.
    VANTLE_TRY(post_bug_report(*body, auth, events));
    return Json(true);
}

}  // namespace vantle::stats
