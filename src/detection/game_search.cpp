/*
 * Asks the web service for catalog games that match a typed text and converts the reply in both
 * directions. catalog_search_games trims the query, builds the path with a bounded count, sends
 * one request and passes the body to read_game_search_reply. That reader is strict about the
 * fields it uses, and game_search_json writes the resulting list out again.
 */
#include "detection/game_search.h"

#include <algorithm>

#include "util/text.h"
#include "web/service_client.h"

namespace vantle::detection {

namespace {

constexpr std::uint32_t kDefaultCount = 8;
constexpr std::uint32_t kMostResults = 12;

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absent text.
Result<std::optional<std::string>> optional_text(const json::Json& item, const char* key) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return Err(std::string("invalid type for `") + key + "`, expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

Result<GameSuggestion> read_suggestion(const json::Json& item) {
    if (!item.is_object()) return Err("invalid type, expected struct GameSuggestion");
    GameSuggestion g;
    auto id = item.find("id");
    if (id == item.end()) return Err("missing field `id`");
    if (id->is_number_integer())
        g.id = id->get<std::int64_t>();
    else
        return Err("invalid type for `id`, expected i64");
    // Unsigned numbers also pass the integer test above, and one beyond the signed range would
    // have wrapped in the conversion. 9223372036854775808 is refused here, while
    // 9223372036854775807 is kept.
    if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return Err("invalid value for `id`, expected i64");
    auto name = item.find("name");
    if (name == item.end()) return Err("missing field `name`");
    if (!name->is_string()) return Err("invalid type for `name`, expected a string");
    g.name = name->get<std::string>();
    VANTLE_ASSIGN_OR_RETURN(g.cover_url, optional_text(item, "cover_url"));
    VANTLE_ASSIGN_OR_RETURN(g.vendor, optional_text(item, "vendor"));
    return g;
}

}  // namespace

std::uint32_t search_result_count(std::optional<std::uint64_t> limit) {
    if (!limit) return kDefaultCount;
    // Clamped while still 64 bits wide: a limit of 4294967297 gives 12, where narrowing first
    // would have turned it into 1.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*limit, 1, kMostResults));
}

std::string game_search_path(std::string_view trimmed_query, std::uint32_t count) {
    // The query is encoded so that an "&" or "=" typed by the user stays part of the text and does
    // not start another parameter.
    return "/api/games/search?q=" + text::percent_encode(trimmed_query) + "&limit=" + std::to_string(count);
}

Result<std::vector<GameSuggestion>> read_game_search_reply(const json::Json& body) {
    if (!body.is_object()) return Err("invalid type, expected struct GameSearchResponse");
    auto results = body.find("results");
    if (results == body.end()) return Err("missing field `results`");
    if (!results->is_array()) return Err("invalid type for `results`, expected a sequence");
    std::vector<GameSuggestion> out;
    out.reserve(results->size());
    for (const auto& item : *results) {
        // One malformed item fails the whole reply; the suggestions read before it are discarded.
        VANTLE_ASSIGN_OR_RETURN(auto g, read_suggestion(item));
        out.push_back(std::move(g));
    }
    return out;
}

Result<std::vector<GameSuggestion>> catalog_search_games(web::AuthShared& auth, EventSink& events,
                                                         std::string_view q, std::optional<std::uint64_t> limit) {
    const std::string_view query = text::trim(q);
    // Counts characters, not bytes, so a single accented letter is still too short. The empty list
    // is a success, and it comes back even when nobody is signed in.
    if (text::char_count(query) < 2) return std::vector<GameSuggestion>{};
    const std::string path = game_search_path(query, search_result_count(limit));
    VANTLE_ASSIGN_OR_RETURN(const json::Json body, web::api_request_value(auth, events, web::ApiMethod::Get, path));
    auto games = read_game_search_reply(body);
    // Only a reply of the wrong shape gets the path and a piece of the body added; a failed
    // request has already returned with its own error.
    if (!games.ok())
        return Err("decode " + path + ": " + games.error() + " - body: " + web::body_snippet(json::dump(body)));
    return games;
}

json::Json game_search_json(const std::vector<GameSuggestion>& games) {
    json::Json out = json::Json::array();
    for (const auto& g : games) {
        json::Json row = json::Json::object();
        row["id"] = g.id;
        row["name"] = g.name;
        // Both optional keys are written in each row, so a reader can rely on their presence and
        // test for null.
        row["cover_url"] = g.cover_url ? json::Json(*g.cover_url) : json::Json(nullptr);
        row["vendor"] = g.vendor ? json::Json(*g.vendor) : json::Json(nullptr);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace vantle::detection
