// The game-fix catalog: corrections the web service publishes per game (renames, games
// and programs that are never games, remote switches with a staged percentage,
// tunables, capture overrides, the service's own list of games).
//
// `List` is the document as it travels and as the cache file holds it; `GameFixes` is
// the tables built from it. Exactly one `GameFixes` serves the process: the fetch
// thread and start-up replace it whole with `store_game_fixes`; everyone else reads it
// through the lookups of game_fixes/lookups.h, each a short read that takes no lock
// while the catalog stays the same.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "json/writer.h"
#include "util/result.h"

namespace vantle::game_fixes {

struct RenameRow {
    std::string from;
    std::string to;
};
struct GameRow {
    std::string exe;
    std::string name;
};

// The document. Rows of `capture` and `site_games` are kept as read (a row with a
// member twice too), so the cache form writes back exactly what came.
struct List {
    std::vector<RenameRow> renames;
    std::vector<GameRow> games;
    std::vector<std::string> not_games;
    json::Json flags = json::Json::object();
    json::Json tunables = json::Json::object();
    std::vector<json::OrderedJson> capture;
    std::vector<json::OrderedJson> site_games;
};

// Reads one document (object form, or an array of up to seven members in order).
// `renames`, `games` or `not_games` of another form, a bad rename or game row, a member
// twice, or anything after the document reject it whole.
Result<List> game_fixes_from_json(std::string_view bytes);
// The cache form: compact, members in document order, the first three always written,
// the last four only when not empty.
std::string game_fixes_to_json(const List& list);

// Capture tuning for one executable. On this platform it is only logged.
struct CaptureOverride {
    std::optional<std::uint64_t> wgc_interval_mult;  // 0 to 8
    std::optional<bool> readback_sync;
    bool operator==(const CaptureOverride&) const = default;
};
// "CaptureOverride { wgc_interval_mult: Some(2), readback_sync: None }".
std::string capture_override_text(const CaptureOverride& o);

struct SiteGame {
    std::string name;
    std::vector<std::string> keys;  // normalised, never empty
    bool operator==(const SiteGame&) const = default;
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct GameFixes {
    std::vector<SiteGame> site_games{};
    TextMap<std::string> renames{};  // lower-cased name -> display name
    TextMap<std::string> games{};    // executable -> display name
    TextSet not_games{};
    TextMap<std::uint8_t> flags{};   // name -> percentage 0..100
    TextMap<double> tunables{};
    TextMap<CaptureOverride> capture{};
    bool operator==(const GameFixes&) const = default;
};

// Builds the tables; what it cannot use it drops without a word.
GameFixes parse_game_fixes(const List& list);

// Replaces the process-wide catalog; true when its content changed.
bool store_game_fixes(GameFixes fixes);
// Counts the changes of the process-wide catalog's content: what was worked out from
// the catalog holds while this number stays the same.
std::uint64_t game_fixes_generation();

// Runs `read` on the process-wide catalog as this thread last saw it, brought up to
// date first when it changed (the lookups' one way in). No reference into the catalog
// may outlive the call.
template <class F>
auto with_game_fixes(F&& read);

namespace catalog_detail {
struct ReadGuard {
    ReadGuard();
    ~ReadGuard();
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    const GameFixes& fixes;
};
// `game_fix_lookup`'s answer by the process-wide catalog.
bool flag_on(std::string_view flag);
// The display name the process-wide catalog renames a key (trimmed, lower-cased) to,
// kept for the life of the process.
std::optional<std::string_view> rename_of(std::string_view key);
// The same for an ASCII name already trimmed, lower-cased as it is read.
std::optional<std::string_view> rename_of_ascii(std::string_view name);
}  // namespace catalog_detail

template <class F>
auto with_game_fixes(F&& read) {
    catalog_detail::ReadGuard guard;
    return read(guard.fixes);
}

}  // namespace vantle::game_fixes
