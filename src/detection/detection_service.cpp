/*
 * Adapts the free detection functions to the service interface: each query asks its source for a
 * platform, gathers the inputs and passes no GPU loads; without a platform it finds no game.
 */
#include "detection/detection_service.h"

#include "detection/context_watch.h"
#include "detection/detector.h"
#include "detection/installed_apps.h"

namespace vantle::detection {

RealDetectionService::RealDetectionService() : RealDetectionService(&platform::current_platform) {}

RealDetectionService::RealDetectionService(PlatformSource platform) : platform_(std::move(platform)) {}

std::optional<DetectedGame> RealDetectionService::detect_game(const json::Json& installed_apps,
                                                              const Settings& settings) {
    // Holding the shared pointer keeps the platform alive while the calls below borrow it.
    const auto p = platform_();
    if (!p) return std::nullopt;
    const auto snapshot = take_process_snapshot(*p);
    return detection::detect_game(*p, snapshot, installed_exe_set(installed_apps), settings.custom_games,
                                  settings.excluded_processes, nullptr);
}

std::optional<DetectedGame> RealDetectionService::foreground_verdict(const Settings& settings) {
    const auto p = platform_();
    if (!p) return std::nullopt;
    // With no GPU loads the use reads as 0, below the windowed rule's minimum, so just the
    // full-screen rule can accept here.
    auto found = detection::foreground_verdict(*p, settings.custom_games, settings.excluded_processes, nullptr);
    if (!found) return std::nullopt;
    return std::move(found->game);
}

void RealDetectionService::game_context_watch(std::string name, std::uint64_t generation, std::uint32_t pid,
                                              GameContextKind kind) {
    run_game_context_watch(name, generation, pid, kind);
}

}  // namespace vantle::detection
