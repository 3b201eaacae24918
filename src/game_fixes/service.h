// The game-fix catalog as the daemon core sees it: the cache file's path, the start-up
// load of the cached document, and the `game-started` event.
#pragma once

#include "core/services.h"

namespace vantle::game_fixes {

class RealGameFixService : public GameFixService {
public:
    std::optional<std::filesystem::path> game_fixes_cache_path() override;
    Status load_cached_catalog(std::string_view bytes) override;
    void emit_game_started(const SinkHandle& sink, const DetectedGame& game) override;
};

}  // namespace vantle::game_fixes
