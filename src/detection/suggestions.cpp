/*
 * Builds the reply to a partly typed game name by matching its normalised form against custom
 * games, site games, the built-in table and the Steam names, in that order. All four feed one
 * SuggestionList, which refuses a normalised name it already holds, so an earlier source wins over
 * a later one. Site game keys also act as aliases that keep built-in and Steam rows from repeating
 * a site game. The Steam names are the long list, so they are ranked first and only partly sorted
 * before they join the others for the final sort and cut.
 */
#include "detection/suggestions.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "detection/known_games.h"
#include "detection/steam_db.h"
#include "game_fixes/lookups.h"
#include "game_fixes/names.h"
#include "library/game_names.h"
#include "util/text.h"

namespace vantle::detection {

namespace {

constexpr std::uint64_t kMostSuggestions = 20;

using NameSet = game_fixes::TextSet;

// The source outweighs the rank: a custom game matched as a substring (0, 3) comes before an exact
// Steam match (3, 0). Shorter names come next, and comparing the names last keeps the order the
// same from call to call.
bool suggestion_before(const NameSuggestion& a, const NameSuggestion& b) {
    return std::tuple(a.source_order, a.rank, a.name.size(), std::string_view(a.name)) <
           std::tuple(b.source_order, b.rank, b.name.size(), std::string_view(b.name));
}

// Collects suggestions; the first suggestion of a normalised name wins.
struct SuggestionList {
    std::vector<NameSuggestion> items;
    // Holds normalised names and must change together with `items`, so entries go in through add.
    NameSet seen;
    // `key` is the name's normalised form.
    bool add(std::string name, std::string key, std::uint8_t source_order, std::uint8_t rank, SuggestionKind kind) {
        // A repeat is dropped even when its rank is better than that of the one kept. The result
        // lets the Steam loop count what really went in.
        if (!seen.insert(std::move(key)).second) return false;
        items.push_back({std::move(name), source_order, rank, kind});
        return true;
    }
    void add(std::string name, std::uint8_t source_order, std::uint8_t rank, SuggestionKind kind) {
        // The key is made before the name is moved from.
        std::string key = game_fixes::normalize_game_name(name);
        add(std::move(name), std::move(key), source_order, rank, kind);
    }
};

// A Steam name that matched, with its catalog rename when it has one.
struct SteamHit {
    std::uint8_t rank = 0;
    // Points into the index's entries, so the index must outlive the hits.
    const SteamNameIndex::Entry* entry = nullptr;
    std::optional<std::pair<std::string, std::string>> renamed;  // name, normalised
    // This view and the one from key() may point into the hit's own strings, so they must not be
    // kept across a move of the hit, which sorting does.
    std::string_view name() const { return renamed ? std::string_view(renamed->first) : entry->name; }
    std::string_view key() const { return renamed ? std::string_view(renamed->second) : entry->normalised; }
};

}  // namespace

std::string_view suggestion_kind_text(SuggestionKind kind) {
    switch (kind) {
        case SuggestionKind::Custom: return "custom";
        case SuggestionKind::Site: return "site";
        case SuggestionKind::Builtin: return "builtin";
    }
    // Reached for a value outside the enumerators, which the switch does not cover.
    return "builtin";
}

std::vector<game_fixes::SiteGame> site_games_snapshot() { return game_fixes::game_fix_site_games(); }

std::optional<std::string> site_game_name_for(const std::vector<game_fixes::SiteGame>& site_games,
                                              std::string_view name) {
    const std::string key = game_fixes::normalize_game_name(name);
    if (key.empty() || site_games.empty()) return std::nullopt;
    for (const auto& game : site_games)
        if (std::find(game.keys.begin(), game.keys.end(), key) != game.keys.end()) return game.name;
    return std::nullopt;
}

// For the query "war": "war" gives 0, "warcraft" 1, "total war" 2, and "software" 3 or none. An
// empty query would match every candidate as a prefix or exactly, so callers have to rule it out
// first.
std::optional<std::uint8_t> match_rank(std::string_view candidate, std::string_view query, bool substrings_allowed) {
    if (candidate == query) return 0;
    if (candidate.starts_with(query)) return 1;
    // The first occurrence may lie inside a word while a later one starts a word: "art" in "smart
    // art" is found at 2, then at 6 after a space, which gives 2.
    const auto at = candidate.find(query);
    if (at == std::string_view::npos) return std::nullopt;
    // A word start: some occurrence follows a space.
    for (auto pos = at; pos != std::string_view::npos; pos = candidate.find(query, pos + 1))
        if (pos > 0 && candidate[pos - 1] == ' ') return 2;
    if (substrings_allowed) return 3;
    return std::nullopt;
}

// Repeated names stay as separate entries; SuggestionList removes them for each query.
SteamNameIndex::SteamNameIndex(std::string_view text) {
    for_each_table_line(text, [&](std::string_view line) {
        if (auto name = steam_db_line_name(line)) {
            std::string key = game_fixes::normalize_game_name(*name);
            entries_.push_back({std::move(key), std::move(*name)});
        }
    });
}

// An empty table text gives an empty index, which then stays for the rest of the run.
const SteamNameIndex& builtin_steam_names() {
    static const SteamNameIndex index(steam_db_text());
    return index;
}

std::vector<NameSuggestion> handle_suggest_game_names(const CustomGameList& custom_games, std::string_view q,
                                                      std::uint64_t limit) {
    return suggest_game_names_from(builtin_steam_names(), site_games_snapshot(), custom_games, q, limit);
}

std::vector<NameSuggestion> suggest_game_names_from(const SteamNameIndex& steam,
                                                    const std::vector<game_fixes::SiteGame>& site,
                                                    const CustomGameList& custom_games, std::string_view q,
                                                    std::uint64_t limit) {
    const std::string query = game_fixes::normalize_game_name(q);
    // Clamping before the cast keeps a huge limit from being cut short where size_t is narrower. A
    // limit of 0 becomes 1.
    const std::size_t keep = static_cast<std::size_t>(std::clamp<std::uint64_t>(limit, 1, kMostSuggestions));
    // Characters are counted after normalising and not as bytes, so a single multi-byte letter is
    // still too short.
    if (text::char_count(query) < 2) return {};

    // Every normalised key of every site game. Later sources skip names found here, whether or not
    // the site game itself matched the query.
    NameSet aliases;
    for (const auto& game : site) aliases.insert(game.keys.begin(), game.keys.end());
    SuggestionList list;

    for (const auto& game : custom_games) {
        const std::string name(text::trim(game.name));
        if (name.empty()) continue;
        // The rank comes from the user's own spelling, but the name suggested is the site game's
        // where there is one, so the suggestion need not contain the query.
        const auto rank = match_rank(game_fixes::normalize_game_name(name), query, true);
        if (!rank) continue;
        list.add(site_game_name_for(site, name).value_or(name), 0, *rank, SuggestionKind::Custom);
    }

    for (const auto& game : site) {
        // A site game enters once, with the best rank among its keys, even when the matching key
        // differs from the name shown.
        std::optional<std::uint8_t> best;
        for (const auto& key : game.keys)
            if (auto rank = match_rank(key, query, true); rank && (!best || *rank < *best)) best = rank;
        if (best) list.add(game.name, 1, *best, SuggestionKind::Site);
    }

    // Skips a repeated row before the work of renaming and normalising it.
    std::unordered_set<std::string_view> builtin_seen;
    for (const auto& row : builtin_game_table()) {
        if (!builtin_seen.insert(row.name).second) continue;
        // The rename comes first here, so a built-in row is matched by its new name alone. Steam
        // names below are matched by their table name.
        std::string mapped = apply_game_rename(std::string(row.name));
        const std::string key = game_fixes::normalize_game_name(mapped);
        if (aliases.contains(key)) continue;
        if (auto rank = match_rank(key, query, true)) list.add(std::move(mapped), 2, *rank, SuggestionKind::Builtin);
    }

    // Steam names: every one is compared, but only those that match are renamed (and
    // only when the catalog renames anything); the normalised form of an unchanged name
    // is the one made when the table was read. They all share the last source order, so
    // past `keep` of them none can reach the reply.
    const bool renames = game_fixes::game_fix_has_renames();
    std::vector<SteamHit> hits;
    for (const auto& entry : steam.entries()) {
        // Ranked by the name in the table, so a renamed game is found by its old name and shown
        // under the new one. Matches inside a word are refused here, unlike in the other sources.
        const auto rank = match_rank(entry.normalised, query, false);
        if (!rank) continue;
        SteamHit hit{*rank, &entry, std::nullopt};
        if (renames) {
            std::string mapped = apply_game_rename(entry.name);
            if (mapped != entry.name) {
                std::string key = game_fixes::normalize_game_name(mapped);
                hit.renamed.emplace(std::move(mapped), std::move(key));
            }
        }
        // Tested after the rename, because the new name may be the one that belongs to a site
        // game.
        if (!aliases.empty() && aliases.contains(hit.key())) continue;
        hits.push_back(std::move(hit));
    }
    const auto hit_before = [](const SteamHit& a, const SteamHit& b) {
        return std::tuple(a.rank, a.name().size(), a.name()) < std::tuple(b.rank, b.name().size(), b.name());
    };
    // Only the first few can be used (a name seen before is passed over): order those,
    // and the rest only if they run out.
    std::size_t ordered = std::min(hits.size(), keep + list.seen.size() + 8);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(ordered), hits.end(), hit_before);
    std::size_t added = 0;
    for (std::size_t i = 0; i < hits.size() && added < keep; ++i) {
        // Reached when so many hits were repeats that the ordered part ran out. partial_sort
        // leaves nothing in the tail that belongs before the head, so sorting the tail alone
        // completes the order.
        if (i == ordered) {
            std::sort(hits.begin() + static_cast<std::ptrdiff_t>(ordered), hits.end(), hit_before);
            ordered = hits.size();
        }
        const SteamHit& hit = hits[i];
        if (list.add(std::string(hit.name()), std::string(hit.key()), 3, hit.rank, SuggestionKind::Builtin)) ++added;
    }

    std::sort(list.items.begin(), list.items.end(), suggestion_before);
    // The cut has to follow the sort, since items were added source by source and not by rank.
    if (list.items.size() > keep) list.items.resize(keep);
    // A member is not moved implicitly on return; without std::move the vector would be copied.
    return std::move(list.items);
}

// Starting from an array makes no suggestions give [] and not null. Steam names carry the Builtin
// kind, so their source reads "builtin" too.
json::Json game_suggestions_json(const std::vector<NameSuggestion>& suggestions) {
    json::Json out = json::Json::array();
    for (const auto& s : suggestions)
        out.push_back({{"name", s.name}, {"source", std::string(suggestion_kind_text(s.kind))}});
    return out;
}

}  // namespace vantle::detection
