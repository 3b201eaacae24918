// The daemon's background work started at start-up, after the sign-in session has been
// restored, in one fixed order.
#pragma once

#include <filesystem>
#include <optional>

#include "core/command_context.h"
#include "core/detected_game.h"
#include "util/result.h"

namespace vantle {

// What the workers are handed.
struct StartupWorkers {
    StateHandle state;
    SinkHandle sink;
    AuthHandle auth;
    // The game found running at start-up, if any.
    std::optional<DetectedGame> game_at_start;
};

// Runs the start-up worker steps in order. Fails with "failed to spawn thread" when a
// worker that start-up cannot do without could not be started; start-up then ends the
// daemon as it does for its own threads.
Status start_background_workers(const StartupWorkers& workers);

// The body of the rehydrate thread: fetches the user of a session restored without one,
// on the shared runtime, waiting for it.
void run_rehydrate(const SinkHandle& sink, const AuthHandle& auth);

// Removes the previous run's preview cache (a one-shot worker).
void clear_preview_cache();
void clear_preview_cache_at(const std::filesystem::path& dir);

}  // namespace vantle
