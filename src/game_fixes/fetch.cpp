/*
 * Downloads the game-fix document on a background thread, turns it into the process-wide catalog
 * and keeps a copy on disk. An attempt runs in one direction: fetch, parse, store, then cache and
 * log only when the store reports a change. Its return value is the wait before the next attempt,
 * so the loop holds no retry state of its own. The cache gets the document as a list, not the
 * tables built from it.
 */
#include "game_fixes/fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/folders.h"
#include "core/log.h"
#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/threads.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle::game_fixes {

namespace {

// The cache is replaced by a rename of "game-fixes.json.tmp"; a failed write or rename
// leaves the older file. The folder is not created here.
void write_cache(const std::filesystem::path& cache, const std::string& text) {
    std::filesystem::path tmp = cache;
    // Only the last extension is swapped, so game-fixes.json becomes game-fixes.json.tmp in the
    // same folder, which the rename below needs to replace the cache in one step.
    tmp.replace_extension(".json.tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // The data is flushed before the rename, so a crash does not leave the cache name on a
    // half-written file.
    const bool written = write_all(fd, text.data(), text.size()).ok() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(tmp.c_str(), cache.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace

std::optional<std::filesystem::path> game_fixes_cache_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "game-fixes.json";
}

Result<List> fetch_game_fixes() {
    auto client = web::build_http_client();
    if (!client) return Err("no HTTP client");
    web::HttpRequest req;
    req.url = web::service_origin() + "/api/game-fixes";
    req.max_body = kGameFixesMaxBytes;
    req.read_error_body = false;
    auto res = client->send(req);
    if (!res.ok()) return Err(res.error().text);
    if (!res.response().success()) return Err("HTTP " + web::status_text(res.response().status));
    return game_fixes_from_json(res.response().body);
}

std::chrono::seconds game_fixes_attempt(const std::optional<std::filesystem::path>& cache) {
    auto list = fetch_game_fixes();
    if (!list.ok()) return kFetchAfterFailure;
    if (store_game_fixes(parse_game_fixes(*list))) {
        if (cache) write_cache(*cache, game_fixes_to_json(*list));
        write_log_line(fmt::format("game-fixes: list changed ({} names, {} games, {} not games)",
                                   list->renames.size(), list->games.size(), list->not_games.size()));
    }
    return kFetchAfterSuccess;
}

void run_game_fixes_thread(const platform::Clock& clock, const std::optional<std::filesystem::path>& cache,
                           const std::function<bool()>& go_on) {
    // `go_on` is asked after a wait and before the next attempt, so a false answer ends the loop
    // without another fetch but does not cut a wait short.
    clock.sleep_for(kFirstFetchDelay);
    while (go_on()) clock.sleep_for(game_fixes_attempt(cache));
}

void start_game_fixes_thread() {
    auto t = spawn_named_thread("vantle-game-fixes", [] {
        const auto clock = platform::current_platform()->clock;
        run_game_fixes_thread(*clock, game_fixes_cache_path(), [] { return true; });
    });
    if (!t.ok()) {
        write_stderr_line("[vantle/game-fixes] could not start: " + t.error());
        return;
    }
    t->detach();
}

}  // namespace vantle::game_fixes
