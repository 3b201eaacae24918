// Game name suggestions while the user types a name: from the user's custom games, the
// web service's site games (in the downloaded catalog), the built-in table and the
// Steam app table, matched on normalised names, ranked, de-duplicated across sources
// and cut to a limit. Also the site games' reading of a typed name.
//
// Threads: any thread. The Steam names are normalised once, on the first request, and
// shared read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game_fixes/catalog.h"
#include "json/reader.h"
#include "settings/record.h"

namespace vantle::detection {

enum class SuggestionKind : std::uint8_t { Custom = 0, Site = 1, Builtin = 2 };
std::string_view suggestion_kind_text(SuggestionKind kind);  // "custom", "site", "builtin"

struct NameSuggestion {
    std::string name;
    std::uint8_t source_order = 0;  // custom 0, site 1, built-in 2, Steam 3
    std::uint8_t rank = 0;          // exact 0, prefix 1, word start 2, substring 3
    SuggestionKind kind = SuggestionKind::Custom;
    bool operator==(const NameSuggestion&) const = default;
};

// The catalog's site games now (empty without a catalog).
std::vector<game_fixes::SiteGame> site_games_snapshot();
// The site game's name for a typed name whose normalised form is one of its keys.
std::optional<std::string> site_game_name_for(const std::vector<game_fixes::SiteGame>& site_games,
                                              std::string_view name);

// How well a normalised candidate matches a normalised query, best first; none when it
// does not. The substring form counts only when allowed.
std::optional<std::uint8_t> match_rank(std::string_view candidate, std::string_view query, bool substrings_allowed);

// The Steam table's names, each with its normalised form.
class SteamNameIndex {
public:
    explicit SteamNameIndex(std::string_view table_text);
    struct Entry {
        std::string normalised;
        std::string name;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};
// The index of the built-in table, built on first use.
const SteamNameIndex& builtin_steam_names();

// The suggestions in reply order; fewer than 2 characters of normalised query give
// none. `limit` is clamped to 1..20.
std::vector<NameSuggestion> handle_suggest_game_names(const CustomGameList& custom_games, std::string_view q,
                                                      std::uint64_t limit);
std::vector<NameSuggestion> suggest_game_names_from(const SteamNameIndex& steam,
                                                    const std::vector<game_fixes::SiteGame>& site,
                                                    const CustomGameList& custom_games, std::string_view q,
                                                    std::uint64_t limit);

// [{"name","source"}].
json::Json game_suggestions_json(const std::vector<NameSuggestion>& suggestions);

}  // namespace vantle::detection
