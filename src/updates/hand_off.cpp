/*
 * Decides whether a staged update may go to the stager, starts it, and reads back on a later run
 * what was left behind. updater_apply_staged checks the conditions one after another and claims
 * g_in_progress before hand_off_update, which verifies the payload, writes its records and only
 * then starts the program. The records are plain files: the attempt holds back a repeat of the
 * same version, and the relaunch marker and the failure file are each read once and deleted.
 */
#include "updates/hand_off.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/child_job.h"
#include "core/clock.h"
#include "core/folders.h"
#include "core/log.h"
#include "health/release_health.h"
#include "platform/paths.h"
#include "platform/processes.h"
#include "updates/signature.h"
#include "updates/staging.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "web/test_hook.h"

namespace vantle::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kRetryAfterSecs = 86'400;
constexpr std::size_t kSmallFile = 64 * 1024;

std::atomic<bool> g_in_progress{false};

std::uint64_t unix_now_secs() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_wall().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<fs::path> executable_dir() {
    auto exe = platform::current_executable();
    if (!exe.ok()) return Err("locating this executable: " + exe.error());
    if (!exe->has_parent_path() || exe->parent_path().empty()) return Err("this executable has no parent directory");
    return exe->parent_path();
}

// Only a payload signed with the update key beside the program is handed over.
Status check_payload_signature(const fs::path& payload) {
    VANTLE_ASSIGN_OR_RETURN(auto dir, executable_dir());
    auto key = read_small_file(dir / kUpdateKeyFileName, kSmallFile);
    if (!key.ok()) return Err("The update key is missing beside Vantle; the update was not started.");
    // `+=` adds to the file name without a separator: `app.bin` is checked against `app.bin.sig`
    // beside it.
    auto sig = read_small_file(fs::path(payload) += ".sig", kSmallFile);
    if (!sig.ok()) return Err("The update has no signature; it was not started.");
    if (auto st = verify_minisign(payload, *sig, *key); !st.ok())
        return Err("The update's signature does not verify (" + st.error() + "); it was not started.");
    return Ok();
}

// `update.log`, created anew; -1 when it cannot be made (standard error then goes
// nowhere).
int open_update_log() {
    auto logs = logs_dir_path();
    if (!logs.ok()) return -1;
    std::error_code ec;
    fs::create_directories(*logs, ec);
    // O_TRUNC keeps the output of the latest hand-off alone, and O_NOFOLLOW makes the open fail if
    // `update.log` is a link. A folder that could not be created shows up here as -1 too.
    return ::open((*logs / "update.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace

bool update_in_progress() { return g_in_progress.load(); }

bool attempt_is_recent(std::string_view attempt_json, const std::string& version, std::uint64_t now_secs) {
    auto j = json::parse_json(attempt_json);
    if (!j.ok() || !j->is_object()) return false;
    auto v = j->find("version");
    auto at = j->find("at");
    if (v == j->end() || !v->is_string() || v->get<std::string>() != version) return false;
    if (at == j->end() || !at->is_number_unsigned()) return false;
    const std::uint64_t when = at->get<std::uint64_t>();
    // With `when` = 1,000, a try at 87,399 is 86,399 seconds later and still recent; at 87,400 it
    // is not. The first test also keeps the unsigned subtraction from wrapping when the recorded
    // time lies ahead.
    return now_secs < when || now_secs - when < static_cast<std::uint64_t>(kRetryAfterSecs);
}

bool apply_deadline_passed(const json::Json& deadline_ms, std::uint64_t now_ms) {
    // The deadline itself is still in time: 5,000 has passed at 5,001, not at 5,000. A missing or
    // negative value sets no deadline.
    return deadline_ms.is_number_unsigned() && now_ms > deadline_ms.get<std::uint64_t>();
}

Result<fs::path> find_update_stager() {
    VANTLE_ASSIGN_OR_RETURN(auto dir, executable_dir());
    for (const char* name : {"Vantle-Uninstall.exe", "uninstall.exe"}) {
        std::error_code ec;
        if (fs::exists(dir / name, ec)) return dir / name;
    }
    return Err("No installer found beside Vantle. Reinstall from " + web::service_host() + " to update.");
}

std::string install_update_refusal() {
    if (test_recorder_root()) return "A test recorder does not install updates.";
    return "Download the new version from " + web::service_host() + "/download.";
}

Result<fs::path> update_failure_path() {
    VANTLE_ASSIGN_OR_RETURN(auto dir, config_dir_path());
    return dir / ".update-failed";
}

Result<fs::path> update_relaunch_marker_path() {
    VANTLE_ASSIGN_OR_RETURN(auto dir, config_dir_path());
    return dir / ".update-relaunch";
}

Status hand_off_update(const fs::path& payload, const std::string& version, bool hidden,
                       const fs::path& attempt) {
    VANTLE_ASSIGN_OR_RETURN(auto stager, find_update_stager());
    VANTLE_TRY(check_payload_signature(payload));

    // The attempt is recorded only for a payload that goes to the stager (a refused one
    // must not hold the next try back for a day), and before it starts, for the same
    // reason as the marker below.
    (void)write_file_atomic(attempt, json::dump(json::Json{{"at", unix_now_secs()}, {"version", version}}));

    // The marker is there before the stager starts: a stager that replaces the daemon
    // at once must still find it.
    auto marker = update_relaunch_marker_path();
    if (marker.ok()) {
        std::error_code ec;
        fs::create_directories(marker->parent_path(), ec);
        (void)write_file_atomic(*marker, hidden ? "hidden" : "1");
    }

    const int log_fd = open_update_log();
    // The stager keeps the daemon's whole environment: it must find the user's folders
    // and relaunch the app in the user's session.
    ChildCommand cmd(stager);
    cmd.arg("--update").arg("--payload").arg(payload.string());
    cmd.current_dir(platform::system_temp_dir());
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::null());
    cmd.set_stderr(log_fd >= 0 ? ChildStdio::from_fd(log_fd) : ChildStdio::null());
    auto child = cmd.spawn();
    // The child is given this descriptor, so it must stay open until spawn has returned; it is
    // closed here whether or not the start worked.
    if (log_fd >= 0) ::close(log_fd);
    // Both records are withdrawn: a marker left behind would be counted as a landed update on the
    // next run, and the attempt would hold this version back for a day.
    if (!child.ok()) {
        if (marker.ok()) (void)::unlink(marker->c_str());
        (void)::unlink(attempt.c_str());
        return Err("starting " + stager.string() + ": " + child.error());
    }
    write_log_line("updater: handed " + payload.string() + " to " + stager.string() + " for " + version + " (" +
                   (hidden ? "Hidden" : "Show") + ")");
    return Ok();
}

Result<std::optional<std::string>> updater_apply_staged(bool auto_update, bool game_running, bool hidden) {
    using None = std::optional<std::string>;
    if (test_recorder_root()) return None();
    if (!find_update_stager().ok()) return None();
    auto dir = update_cache_dir();
    if (!dir) return None();
    if (!auto_update) return None();
    // Looked up before the game check, so update_waited_game counts just the times an update was
    // really there to wait.
    auto staged = find_staged_payload(*dir, PROGRAM_VERSION);
    if (!staged) {
        prune_update_cache(*dir, std::nullopt);
        return None();
    }
    if (game_running) {
        release_health_bump(UpdateCounter::update_waited_game);
        write_log_line("updater: an update is ready, but a game is running; it waits for the next start");
        return None();
    }
    const fs::path attempt = *dir / "attempt.json";
    // Without this, an update that fails each time would be handed over again at every start.
    if (auto text = read_small_file(attempt, kSmallFile);
        text.ok() && attempt_is_recent(*text, staged->version, unix_now_secs())) {
        write_log_line("updater: " + staged->version +
                       " was handed over less than a day ago and is not running; not trying again yet");
        return None();
    }
    // exchange sets the flag and returns the old value in one step, so of two callers at once one
    // goes on. After a successful start it stays set, and this process hands nothing more over.
    if (g_in_progress.exchange(true)) return None();
    if (auto st = hand_off_update(staged->path, staged->version, hidden, attempt); !st.ok()) {
        g_in_progress.store(false);
        return std::move(st).take_error();
    }
    // Counts the hand-over, not the result; take_update_relaunch counts the landing on a later
    // run.
    release_health_bump(UpdateCounter::update_applied);
    return None(staged->version);
}

json::Json read_update_failure() {
    auto path = update_failure_path();
    if (!path.ok()) return nullptr;
    auto text = read_small_file(*path, kSmallFile);
    if (!text.ok()) return nullptr;
    (void)::unlink(path->c_str());
    // The file has been unlinked by now, so a failure is reported once and unusable text is
    // dropped, not met again at the next call.
    auto j = json::parse_json(*text);
    if (!j.ok() || !j->is_object()) return nullptr;
    auto m = j->find("message");
    if (m == j->end() || !m->is_string()) return nullptr;
    const std::string message = m->get<std::string>();
    if (text::trim(message).empty()) return nullptr;
    write_log_line("updater: reporting a failed update: " + message);
    release_health_bump(UpdateCounter::update_failed);
    return json::Json{{"message", message}};
}

RelaunchMarker take_update_relaunch_marker() {
    auto path = update_relaunch_marker_path();
    if (!path.ok()) return RelaunchMarker::none;
    auto text = read_small_file(*path, kSmallFile);
    if (!text.ok()) return RelaunchMarker::none;
    (void)::unlink(path->c_str());
    std::string_view word = *text;
    constexpr std::string_view kAsciiSpace = " \t\n\f\r";
    const auto first = word.find_first_not_of(kAsciiSpace);
    // `hidden` with a line feed after it has its first letter at 0 and its last at 5, so six
    // characters are kept. An empty or blank file gives an empty word, which counts as `other`.
    word = first == std::string_view::npos ? std::string_view() : word.substr(first, word.find_last_not_of(kAsciiSpace) - first + 1);
    if (word == "hidden") return RelaunchMarker::hidden;
    if (word == "as-it-was") return RelaunchMarker::as_it_was;
    // The `1` that hand_off_update writes for a start that is not hidden ends up here, and
    // take_update_relaunch answers it with true.
    return RelaunchMarker::other;
}

json::Json take_update_relaunch() {
    const RelaunchMarker marker = take_update_relaunch_marker();
    if (marker == RelaunchMarker::none) return false;
    auto failed = update_failure_path();
    std::error_code ec;
    // read_update_failure deletes the file looked for here, so this has to run before it; in the
    // other order a failed update would be counted as landed.
    if (!failed.ok() || !fs::exists(*failed, ec)) release_health_bump(UpdateCounter::update_landed);
    switch (marker) {
        case RelaunchMarker::hidden: return "hidden";
        case RelaunchMarker::as_it_was: return "as-it-was";
        default: return true;
    }
}

namespace hand_off_testing {
void reset_in_progress() { g_in_progress.store(false); }
}  // namespace hand_off_testing

}  // namespace vantle::updates
