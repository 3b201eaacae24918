// Search of the web service's game catalog (with cover art) for the game picker of a
// shared clip: needs a signed-in user; one request per search, nothing cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::detection {

struct GameSuggestion {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> cover_url;
    std::optional<std::string> vendor;
    bool operator==(const GameSuggestion&) const = default;
};

// How many results to ask for: 8 when not given, 0 counts as 1, at most 12.
std::uint32_t search_result_count(std::optional<std::uint64_t> limit);
// "/api/games/search?q=<query percent-encoded>&limit=<count>".
std::string game_search_path(std::string_view trimmed_query, std::uint32_t count);
// The service's `results`; other members ignored. Errors name what is wrong.
Result<std::vector<GameSuggestion>> read_game_search_reply(const json::Json& body);

// The games matching `q`; a query of fewer than 2 characters after trimming gives none
// without a request. Failures are the service client's texts ("not signed in", ...).
Result<std::vector<GameSuggestion>> catalog_search_games(web::AuthShared& auth, EventSink& events,
                                                         std::string_view q, std::optional<std::uint64_t> limit);

// [{"cover_url","id","name","vendor"}], absent texts as null.
json::Json game_search_json(const std::vector<GameSuggestion>& games);

}  // namespace vantle::detection
