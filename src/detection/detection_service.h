// Game detection as the daemon core reaches it (start-up asks once, without GPU
// figures, whether a game already runs).
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"
#include "core/services.h"

namespace vantle::detection {

class RealDetectionService final : public DetectionService {
public:
    // The platform to look at; by default the process-wide one at each call.
    using PlatformSource = std::function<std::shared_ptr<const platform::Platform>()>;
    RealDetectionService();
    explicit RealDetectionService(PlatformSource platform);

    // A fresh snapshot of every process, classified with the installed apps' names
    // (the capture service's index) and the settings' custom games and exclusions.
    std::optional<DetectedGame> detect_game(const json::Json& installed_apps, const Settings& settings) override;
    // The frontmost window's process when the foreground rule accepts it.
    std::optional<DetectedGame> foreground_verdict(const Settings& settings) override;
    // Watches the game's logs for its context until the generation moves on.
    void game_context_watch(std::string name, std::uint64_t generation, std::uint32_t pid,
                            GameContextKind kind) override;

private:
    PlatformSource platform_;
};

}  // namespace vantle::detection
