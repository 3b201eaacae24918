// Game name suggestions, the site games' reading of typed names, the catalog search's
// request and reply, and which corrections a settings save reports.
#include "detection/suggestions.h"

#include <gtest/gtest.h>

#include "capture/sim_helpers.h"
#include "detection/fix_reports.h"
#include "detection/fixtures.h"
#include "detection/game_search.h"
#include "game_fixes/catalog.h"
#include "web/auth_state.h"

namespace vantle::detection {
namespace {

using game_fixes::GameFixReport;
using game_fixes::SiteGame;

// Keeps the list's order, so comparing the pairs also checks the ranking. The match details of
// each suggestion are dropped.
std::vector<std::pair<std::string, std::string>> names_and_kinds(const std::vector<NameSuggestion>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& s : list) out.emplace_back(s.name, std::string(suggestion_kind_text(s.kind)));
    return out;
}

// Lower is better: 0 for the whole name, 1 for its start, 2 for the start of a later word, 3 for a
// match inside a word. Rank 3 exists only when substrings is true, so "starwars" for "war" gives 3
// or no match at all.
TEST(Suggestions, MatchRanks) {
    struct Case {
        const char* candidate;
        const char* query;
        bool substrings;
        std::optional<std::uint8_t> want;
    };
    const Case cases[] = {
        {"war thunder", "war thunder", false, 0}, {"warframe", "war", false, 1},
        {"total war", "war", false, 2},           {"total war", "war", true, 2},
        {"starwars", "war", true, 3},             {"starwars", "war", false, std::nullopt},
        {"a war war", "war", false, 2},           {"portal", "war", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_rank(c.candidate, c.query, c.substrings), c.want) << c.candidate << " / " << c.query;
}

TEST(Suggestions, SourcesRanksAndLimits) {
    // The source is compared before the rank: World of Warcraft, rank 2 among the built-in names,
    // stands ahead of Warcraft III: Reforged, rank 1 among the Steam names.
    const auto& steam = builtin_steam_names();
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Within a source the shorter prefix match comes first; Steam names follow the
    // built-in ones and never match inside a word ("Warcraft" is a prefix, "Total War"
    // a word start).
    EXPECT_EQ(names_and_kinds(suggest_game_names_from(steam, {}, {}, "war", 8)),
              (Pairs{{"Warframe", "builtin"},
                     {"War Thunder", "builtin"},
                     {"World of Warcraft", "builtin"},
                     {"Warcraft III: Reforged", "builtin"},
                     {"Total War: WARHAMMER II", "builtin"}}));
    // Matching Steam names pass through the catalog renames.
    game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"warcraft iii: reforged", "Warcraft Reforged"}}});
    // The rename is keyed by the lower-case name and changes only the text shown: the entry keeps
    // its fourth place.
    EXPECT_EQ(names_and_kinds(suggest_game_names_from(steam, {}, {}, "war", 8)),
              (Pairs{{"Warframe", "builtin"},
                     {"War Thunder", "builtin"},
                     {"World of Warcraft", "builtin"},
                     {"Warcraft Reforged", "builtin"},
                     {"Total War: WARHAMMER II", "builtin"}}));
    // The stored fixes are shared by the whole process, so they are emptied again; otherwise later
    // tests would see the renamed game.
    game_fixes::store_game_fixes({});
    // Once spaces, punctuation and marks like (tm) are dropped, these queries come down to one
    // letter or nothing, which is too short to search for.
    for (const char* q : {"a", " A ", "!!", "", "(tm)"})
        EXPECT_TRUE(suggest_game_names_from(steam, {}, {}, q, 8).empty()) << q;
    // The limit is held between 1 and 20: 0 gives 1, 50 gives 20, and 8 is used as it is. The
    // table must hold at least 20 names matching "space trader" for this to show.
    EXPECT_EQ(suggest_game_names_from(steam, {}, {}, "space trader", 0).size(), 1u);
    EXPECT_EQ(suggest_game_names_from(steam, {}, {}, "space trader", 50).size(), 20u);
    EXPECT_EQ(suggest_game_names_from(steam, {}, {}, "space trader", 8).size(), 8u);
}

TEST(Suggestions, CustomAndSiteGamesComeFirstAndOnce) {
    const auto& steam = builtin_steam_names();
    const std::vector<SiteGame> site{{"Dota 2", {"dota 2", "dota"}}, {"Warzone", {"warzone", "cod warzone"}}};
    // Names are trimmed before use, so " my dota " is shown without its spaces and the blank name
    // yields nothing. Among the custom matches Dotage, a prefix, precedes "my dota", a word start.
    const CustomGameList custom{{" my dota ", {"x"}}, {"DOTA", {"y"}}, {"  ", {"z"}}, {"Dotage", {"w"}}};
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // "DOTA" is the site game's key: suggested once, under the site name, as custom.
    // The custom word-start match comes before the site game's exact match; the
    // built-in Dota 2 row is the site game's and is left out.
    EXPECT_EQ(names_and_kinds(suggest_game_names_from(steam, site, custom, "dota", 8)),
              (Pairs{{"Dota 2", "custom"}, {"Dotage", "custom"}, {"my dota", "custom"}}));
    EXPECT_EQ(names_and_kinds(suggest_game_names_from(steam, site, {}, "dota", 8)), (Pairs{{"Dota 2", "site"}}));
    // The limit covers the merged list, not each source: the site game takes the first place and
    // the built-in names share what is left, here one.
    EXPECT_EQ(names_and_kinds(suggest_game_names_from(steam, site, {}, "war", 2)),
              (Pairs{{"Warzone", "site"}, {"Warframe", "builtin"}}));

    // Case, outer spaces and punctuation are ignored, but the rest must equal a whole key. "Dota
    // 3" only shares a beginning with one and finds nothing.
    EXPECT_EQ(site_game_name_for(site, "  DOTA!! "), "Dota 2");
    EXPECT_EQ(site_game_name_for(site, "Dota 3"), std::nullopt);
    EXPECT_EQ(site_game_name_for({}, "dota"), std::nullopt);
    // Only the name and the source are written out; the two numbers in between stay internal.
    EXPECT_EQ(game_suggestions_json({{"Dota 2", 1, 0, SuggestionKind::Site}}),
              json::Json::parse(R"([{"name":"Dota 2","source":"site"}])"));
}

TEST(GameSearch, RequestAndReply) {
    struct Count {
        std::optional<std::uint64_t> limit;
        std::uint32_t want;
    };
    // A missing limit means 8, and a given one is held between 1 and 12, so 0 becomes 1 and 40
    // becomes 12.
    for (const auto& c : {Count{std::nullopt, 8}, Count{0, 1}, Count{5, 5}, Count{12, 12}, Count{40, 12}})
        EXPECT_EQ(search_result_count(c.limit), c.want);
    // Everything except letters, digits and - . _ ~ is percent-encoded. A typed & or = thus stays
    // part of the query instead of starting another parameter, and a space becomes %20.
    EXPECT_EQ(game_search_path("Baldur's Gate 3", 8), "/api/games/search?q=Baldur%27s%20Gate%203&limit=8");
    EXPECT_EQ(game_search_path("a&b=c~_.-", 1), "/api/games/search?q=a%26b%3Dc~_.-&limit=1");

    // Fields the reader doesn't know, such as extra and page, are ignored, and a negative id is
    // valid. A null cover_url and an absent vendor both read as no value.
    const auto ok = read_game_search_reply(json::Json::parse(
        R"({"results":[{"id":-3,"name":"A","cover_url":null,"extra":1},{"id":9,"name":"B","cover_url":"u","vendor":"v"}],"page":1})"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, (std::vector<GameSuggestion>{{-3, "A", std::nullopt, std::nullopt}, {9, "B", "u", "v"}}));
    // An optional without a value is written as null rather than left out, so each of these keys
    // is present even though the reply had no vendor for A.
    EXPECT_EQ(game_search_json(*ok)[0], json::Json::parse(R"({"cover_url":null,"id":-3,"name":"A","vendor":null})"));
    // One unusable row fails the whole reply instead of being skipped. The id must be an integer,
    // and results must be present and an array.
    for (const char* bad : {R"({"results":[{"name":"A"}]})", R"({"results":[{"id":1}]})", R"({"results":{}})",
                            R"({"items":[]})", R"([])", R"({"results":[{"id":1.5,"name":"A"}]})"})
        EXPECT_FALSE(read_game_search_reply(json::Json::parse(bad)).ok()) << bad;
}

TEST(GameSearch, ShortQueriesAskNothingAndSignedOutFails) {
    // An empty session storage means nobody is signed in.
    web::AuthShared auth(web::SessionStorage{}, std::make_shared<platform::ManualClock>());
    testing::NullEventSink sink;
    // These succeed with an empty list although nobody is signed in, so the length check has to
    // run before the sign-in check. Otherwise the first typed letter would already show an error.
    for (const char* q : {" a ", "", "  "}) {
        auto r = catalog_search_games(auth, sink, q, std::nullopt);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r->empty());
    }
    auto r = catalog_search_games(auth, sink, "portal", 3);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "not signed in");
}

TEST(FixReports, WhatASettingsSaveAdds) {
    struct Case {
        const char* what;
        CustomGameList old_games, new_games;
        StringList old_excluded, new_excluded;
        std::vector<GameFixReport> want;
    };
    // At 81 characters the name is too long to be reported, so its executable is left out just
    // like those under blank names.
    const std::string long_name(81, 'x');
    // Executables are compared trimmed and in lower case, so "Portal.EXE " is reported as
    // portal.exe. One that was already listed under any old game is not new, which is why moving
    // it to Portal 2 reports nothing. Repeats in the new exclusions are not merged: x.exe given
    // twice makes two reports.
    const Case cases[] = {
        {"a new game", {}, {{"Portal", {"Portal.EXE ", "portal"}}}, {}, {}, {{"game", "portal.exe", "Portal"}}},
        {"unchanged", {{"Portal", {"portal.exe"}}}, {{"Portal", {"portal.exe"}}}, {"x.exe"}, {"x.exe"}, {}},
        {"one more executable",
         {{"Portal", {"portal.exe"}}},
         {{"Portal", {"portal.exe", "portal2.exe"}}},
         {},
         {},
         {{"game", "portal2.exe", "Portal"}}},
        {"moved to another game", {{"Portal", {"PORTAL.exe"}}}, {{"Portal 2", {"portal.exe"}}}, {}, {}, {}},
        {"unusable names", {}, {{"", {"a.exe"}}, {"  ", {"b.exe"}}, {long_name, {"c.exe"}}}, {}, {}, {}},
        {"not a game", {}, {}, {}, {"Steam.exe", "finder"}, {{"not_game", "steam.exe", ""}}},
        {"already excluded", {}, {}, {" STEAM.exe"}, {"steam.exe", "x.exe", "x.exe"},
         {{"not_game", "x.exe", ""}, {"not_game", "x.exe", ""}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classification_changes(c.old_games, c.new_games, c.old_excluded, c.new_excluded), c.want) << c.what;
}

TEST(FixReports, NoThreadWhenSharingIsOffOrInTestRecorderMode) {
    Settings on;
    on.share_game_fixes = true;
    Settings off;
    off.share_game_fixes = false;
    const std::vector<GameFixReport> reports{{"game", "portal.exe", "Portal"}};
    // Neither call returns a result, so the number of started threads is what can be checked.
    // Comparing with an earlier reading works whatever the count was before this test.
    const auto before = fix_reports_testing::threads_started();
    {
        // Sharing is on in this block, so only the test-recorder mode can hold the thread back.
        // The next block turns that round, with normal mode and sharing off. Separate scopes end
        // one mode before the other begins.
        testing::TestRecorderMode sandbox;
        report_game_classification(on, reports);
        start_game_report_thread(on, {"/x/a.mp4"}, "Portal");
    }
    {
        testing::NormalMode normal;
        report_game_classification(off, reports);
        start_game_report_thread(off, {"/x/a.mp4"}, "Portal");
    }
    EXPECT_EQ(fix_reports_testing::threads_started(), before);
}

}  // namespace
}  // namespace vantle::detection
