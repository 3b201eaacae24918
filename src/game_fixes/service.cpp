/*
 * Connects the core's service interface to this namespace's catalog functions.
 */
#include "game_fixes/service.h"

#include "core/event_sink.h"
#include "game_fixes/fetch.h"

namespace vantle::game_fixes {

std::optional<std::filesystem::path> RealGameFixService::game_fixes_cache_path() {
    // The qualified name reaches the namespace's function; unqualified, the method would call
    // itself.
    return game_fixes::game_fixes_cache_path();
}

Status RealGameFixService::load_cached_catalog(std::string_view bytes) {
    // A document that fails to parse returns here, before anything is stored.
    VANTLE_ASSIGN_OR_RETURN(List list, game_fixes_from_json(bytes));
    (void)store_game_fixes(parse_game_fixes(list));
    return Ok();
}

void RealGameFixService::emit_game_started(const SinkHandle& sink, const DetectedGame& game) {
    (void)sink->emit("game-started", detected_game_json(game));
}

}  // namespace vantle::game_fixes
