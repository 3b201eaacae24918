// Keeps the game-fix catalog current: the thread `vantle-game-fixes` asks the web
// service for the document 30 seconds after it starts, then every six hours after a
// success (five minutes after a failure), stores what it gets, and rewrites the cache
// `game-fixes.json` when the content changed. Every failure is silent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "game_fixes/catalog.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle::game_fixes {

inline constexpr std::chrono::seconds kFirstFetchDelay{30};
inline constexpr std::chrono::seconds kFetchAfterSuccess{21'600};
inline constexpr std::chrono::seconds kFetchAfterFailure{300};
inline constexpr std::size_t kGameFixesMaxBytes = 2 * 1024 * 1024;

// `game-fixes.json` in the configuration folder; none without one.
std::optional<std::filesystem::path> game_fixes_cache_path();

// One GET of `/api/game-fixes` at the service; the document or why not.
Result<List> fetch_game_fixes();

// One attempt: fetch, store, and when the content changed rewrite the cache (when
// there is a path) and log "game-fixes: list changed (…)". The wait before the next.
std::chrono::seconds game_fixes_attempt(const std::optional<std::filesystem::path>& cache);

// The thread body: the first wait, then attempts for as long as `go_on` says (always,
// in the daemon). Waits go through `clock`.
void run_game_fixes_thread(const platform::Clock& clock, const std::optional<std::filesystem::path>& cache,
                           const std::function<bool()>& go_on);

// Starts `vantle-game-fixes`; a thread that cannot start is said on standard error.
void start_game_fixes_thread();

}  // namespace vantle::game_fixes
