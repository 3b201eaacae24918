// The update cache folder, where a payload waits for the update stager program, and
// the thread `vantled-update-stager` that looks at the update service now and then and
// keeps the folder clean. On this platform a check never reports `can_install`, so an
// attempt never fetches a payload: it checks and prunes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/state.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle::updates {

// `<cache>/vantle/updates` (`<root>/cache/vantle/updates` in test-recorder mode); none
// without a cache folder.
std::optional<std::filesystem::path> update_cache_dir();

struct StagedPayload {
    std::string version;
    std::filesystem::path path;
};
// The newest `vantle-payload-<version>.zip` newer than `base` that has its `.sig`
// beside it; none when there is none (or the folder cannot be listed).
std::optional<StagedPayload> find_staged_payload(const std::filesystem::path& dir, std::string_view base);
// Deletes every `vantle-payload-*` entry except the payload of `keep` and its `.sig`.
// `attempt.json` stays. Failures are ignored.
void prune_update_cache(const std::filesystem::path& dir, const std::optional<std::string>& keep);

// One attempt of the stager thread: the update check, then the prune.
Status stage_update_ahead(bool beta);

// The thread's body: the first attempt 180 s after the start, then every 600 s a look
// whether an attempt is due (six hours after a success, one hour after a failure), only
// while no game runs, no hand-off is in progress and `auto_update_on_launch` is on.
// `go_on` is asked before each look (the daemon's never ends).
void update_stager_loop(const platform::Clock& clock, const StateHandle& state,
                        const std::function<bool()>& go_on);
// Start-up: starts the thread when the update stager program is beside the executable
// (a start failure is ignored).
void start_update_stager(const StateHandle& state);

}  // namespace vantle::updates
