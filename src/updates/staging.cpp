/*
 * Looks after the folder of update payloads: finds the newest usable one, deletes leftovers and
 * runs the background thread that checks for updates from time to time. The thread copies the
 * settings it needs from the shared state under the lock and starts an attempt only when one is
 * due. An attempt asks the update service and clears the payload entries only if that check
 * succeeded. Its result decides how long the loop waits before the next one.
 */
#include "updates/staging.h"

#include "core/folders.h"
#include "core/log.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "updates/hand_off.h"
#include "updates/update_check.h"
#include "util/threads.h"

namespace vantle::updates {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPayloadPrefix = "vantle-payload-";
constexpr std::string_view kPayloadSuffix = ".zip";
constexpr auto kFirstLook = std::chrono::seconds(180);
constexpr auto kLookEvery = std::chrono::seconds(600);
// Due times are tested only at a look, so these waits are multiples of the look interval: 21,600 s
// is 36 looks and 3,600 s is 6.
constexpr auto kStageAfterSuccess = std::chrono::seconds(21'600);
constexpr auto kStageAfterFailure = std::chrono::seconds(3'600);

// Keeps out names that only resemble a payload, such as "vantle-payload-1.2 (1).zip", where the
// space and brackets are refused.
bool version_chars(std::string_view v) {
    if (v.empty()) return false;
    for (char c : v) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '+' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<fs::path> update_cache_dir() {
    if (const auto& root = test_recorder_root()) return *root / "cache" / "vantle" / "updates";
    auto cache = platform::user_cache_dir();
    if (!cache) return std::nullopt;
    return *cache / "vantle" / "updates";
}

std::optional<StagedPayload> find_staged_payload(const fs::path& dir, std::string_view base) {
    std::optional<StagedPayload> best;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // Prefix and suffix take 15 + 4 = 19 characters, so at least 20 are needed for a version
        // to remain and the subtraction below cannot wrap. "vantle-payload-1.2.0.zip" has 24,
        // which leaves the 5 of "1.2.0".
        if (name.size() <= kPayloadPrefix.size() + kPayloadSuffix.size() || !name.starts_with(kPayloadPrefix) ||
            !name.ends_with(kPayloadSuffix))
            continue;
        const std::string version =
            name.substr(kPayloadPrefix.size(), name.size() - kPayloadPrefix.size() - kPayloadSuffix.size());
        if (!version_chars(version) || !version_is_newer(version, base)) continue;
        std::error_code sig_ec;
        if (!fs::exists(fs::path(it->path()) += ".sig", sig_ec)) continue;
        // Versions that compare equal, such as "1.2" and "1.2.0", keep the one listed first, and
        // directory order is not defined.
        if (!best || version_is_newer(version, best->version)) best = StagedPayload{version, it->path()};
    }
    return best;
}

void prune_update_cache(const fs::path& dir, const std::optional<std::string>& keep) {
    std::string keep_zip, keep_sig;
    if (keep) {
        keep_zip = std::string(kPayloadPrefix) + *keep + std::string(kPayloadSuffix);
        keep_sig = keep_zip + ".sig";
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    // Paths are collected first and deleted afterwards, so the folder does not change while it is
    // being listed.
    std::vector<fs::path> doomed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPayloadPrefix)) continue;
        if (keep && (name == keep_zip || name == keep_sig)) continue;
        doomed.push_back(it->path());
    }
    for (const auto& p : doomed) {
        std::error_code rm;
        fs::remove_all(p, rm);
    }
}

Status stage_update_ahead(bool beta) {
    if (test_recorder_root()) return Err("A test recorder does not look for updates.");
    auto dir = update_cache_dir();
    if (!dir) return Err("no cache directory");
    auto checked = update_check(beta, false);
    // A failed check returns before the prune, so the folder stays as it was.
    if (!checked.ok()) return std::move(checked).take_error();
    // Nothing is ever fetched here: the check never offers an install on this platform.
    prune_update_cache(*dir, std::nullopt);
    return Ok();
}

void update_stager_loop(const platform::Clock& clock, const StateHandle& state,
                        const std::function<bool()>& go_on) {
    clock.sleep_for(kFirstLook);
    // Due at once: the first look after the initial sleep may already make an attempt.
    auto next_due = clock.now();
    while (go_on()) {
        bool auto_update = false, beta = false, game_running = false;
        {
            // The lock is held only for these copies; the network check below runs without it, so
            // it does not block other users of the state.
            auto st = lock_or_recover(*state);
            auto_update = st->settings.auto_update_on_launch;
            beta = st->settings.beta_channel;
            game_running = st->game.has_value();
        }
        const auto now = clock.now();
        // A skipped attempt leaves next_due alone, so one held up by a running game is made at the
        // first look after the game ends.
        if (!game_running && !update_in_progress() && auto_update && now >= next_due) {
            auto done = stage_update_ahead(beta);
            if (!done.ok()) {
                write_log_line("updater: downloading ahead failed: " + done.error());
                // The clock is read again so that the wait counts from the end of the attempt, not
                // its start.
                next_due = clock.now() + kStageAfterFailure;
            } else {
                next_due = clock.now() + kStageAfterSuccess;
            }
        }
        clock.sleep_for(kLookEvery);
    }
}

void start_update_stager(const StateHandle& state) {
    if (!find_update_stager().ok()) return;
    // The handle is captured by value because the detached thread outlives this call and its
    // reference parameter.
    auto t = spawn_named_thread("vantled-update-stager", [state] {
        const auto clock = platform::current_platform()->clock;
        update_stager_loop(*clock, state, [] { return true; });
    });
    if (t.ok()) t->detach();
}

}  // namespace vantle::updates
