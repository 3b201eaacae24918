/*
 * Checks how a game-fixes JSON document turns into catalog tables. The text first goes through
 * game_fixes_from_json, which accepts or refuses it as a whole; parse_game_fixes then builds the
 * tables and drops bad rows one by one. The accepted list can also be written back as JSON with
 * the bad rows still in it. Built tables go to store_game_fixes, whose result tells whether the
 * content changed; that stored catalog outlives a single test.
 */
#include "game_fixes/catalog.h"

#include <gtest/gtest.h>

#include "game_fixes/lookups.h"
#include "game_fixes/names.h"

namespace vantle::game_fixes {
namespace {

// A refused document is recorded as a failure but does not stop the caller, which carries on with
// an empty GameFixes.
GameFixes built(std::string_view text) {
    auto list = game_fixes_from_json(text);
    EXPECT_TRUE(list.ok()) << text << ": " << (list.ok() ? "" : list.error());
    return list.ok() ? parse_game_fixes(*list) : GameFixes{};
}

TEST(GameNameChecks, CleanGameName) {
    EXPECT_EQ(clean_game_name("  Foo \u3000"), "Foo");
    EXPECT_EQ(clean_game_name(std::string(80, 'x')), std::string(80, 'x'));
    std::string eighty_kana;
    // U+30A2 takes three bytes in UTF-8, so this name is 240 bytes long and still passes: the
    // limit of 80 counts characters, not bytes.
    for (int i = 0; i < 80; ++i) eighty_kana += "\u30a2";
    EXPECT_EQ(clean_game_name(eighty_kana), eighty_kana);
    for (std::string bad : {std::string(81, 'x'), std::string("a\tb"), std::string("a\u0085b"), std::string("   "),
                            std::string("a\x7f")})
        EXPECT_FALSE(clean_game_name(bad)) << bad;
}

TEST(GameNameChecks, CleanExeName) {
    EXPECT_EQ(clean_exe_name(" Game.EXE "), "game.exe");
    EXPECT_EQ(clean_exe_name("a.exe"), "a.exe");
    // The limit includes the extension: 116 + 4 = 120 passes, while 117 + 4 = 121 is refused
    // below.
    EXPECT_EQ(clean_exe_name(std::string(116, 'x') + ".exe"), std::string(116, 'x') + ".exe");
    for (std::string bad : {std::string(".exe"), std::string(117, 'x') + ".exe", std::string("C:\\x.exe"),
                            std::string("a:b.exe"), std::string("game"), std::string("dir/game.exe"),
                            std::string("a*b.exe"), std::string("a\tb.exe")})
        EXPECT_FALSE(clean_exe_name(bad)) << bad;
}

TEST(GameNameChecks, NormalizeGameName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Final Fantasy VII", "final fantasy 7"},
        {"V Rising", "v rising"},
        {"Ratchet & Clank", "ratchet and clank"},
        {"Halo\u2122: The Master Chief Collection", "halo the master chief collection"},
        {"Assassin's Creed II", "assassin s creed 2"},
        {"Foo(TM) Bar(r) (c)", "foo bar"},
        {"Caf\u00e9 \u00b2 I", "caf\u00e9 \u00b2 i"},
        {"", ""},
        {"!!! ...", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_game_name(in), out) << in;
}

TEST(GameFixCatalog, DocumentsRejectedWholeOrAccepted) {
    // A wrong type, a missing field or a repeated key in these places refuses the whole document,
    // as does trailing text. The last entry is the array form with an eighth element; the form
    // accepted below has seven.
    const char* rejected[] = {
        R"({"renames":null})",
        R"({"renames":[{"from":"a"}]})",
        R"({"renames":[{"from":"a","to":3}]})",
        R"({"games":[{"exe":"a.exe","name":"A","exe":"b.exe"}]})",
        R"({"not_games":"x.exe"})",
        R"({"flags":{},"flags":{}})",
        R"({"renames":[]} x)",
        R"([[],[],[],{},{},[],[],8])",
    };
    for (const char* text : rejected) EXPECT_FALSE(game_fixes_from_json(text).ok()) << text;

    auto arr = game_fixes_from_json(R"( [[["Halo","Halo MCC"]],[{"exe":"a.exe","name":"A"}],["b.exe"],{"x":true},{"t":1.5},[],[]] )");
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->renames.size(), 1u);
    EXPECT_EQ(arr->not_games, std::vector<std::string>{"b.exe"});
    // The later tables are held to less at this stage: a wrong type there, or an unknown key, is
    // accepted and simply builds nothing.
    auto flags_array = game_fixes_from_json(R"({"flags":[1,2],"tunables":null,"capture":{"a":1},"extra":[1]})");
    ASSERT_TRUE(flags_array.ok());
    EXPECT_TRUE(parse_game_fixes(*flags_array) == GameFixes{});
}

TEST(GameFixCatalog, BuildingDropsRowByRow) {
    const GameFixes f = built(R"({
      "renames":[{"from":"  Foo ","to":"Bar"},{"from":")" + std::string(81, 'x') + R"(","to":"Y"},
                 {"from":"a\tb","to":"Y"},{"from":"HALO","to":"Halo MCC"}],
      "games":[{"exe":" Game.EXE ","name":"Game"},{"exe":"game","name":"No"}],
      "not_games":["Steam.exe","nope"],
      "flags":{"t":true,"f":false,"n":37,"big":101,"frac":50.0,"neg":-1,"s":"x","Site_Icons":0},
      "tunables":{"frozen_after_secs":12.5,"neg":-3,"s":"4"},
      "capture":[{"exe":"nine.exe","wgc_interval_mult":9},{"exe":"frac.exe","wgc_interval_mult":2.5},
                 {"exe":"sync.exe","readback_sync":false},{"exe":"two.exe","wgc_interval_mult":2,"exe":"x.exe"},
                 ["arr.exe",3,true],{"exe":"neg.exe","wgc_interval_mult":-1},{"exe":"ok.exe","wgc_interval_mult":8}]})");
    EXPECT_EQ(f.renames, (TextMap<std::string>{{"foo", "Bar"}, {"halo", "Halo MCC"}}));
    EXPECT_EQ(f.games, (TextMap<std::string>{{"game.exe", "Game"}}));
    EXPECT_EQ(f.not_games, (TextSet{"steam.exe"}));
    // true and false become 100 and 0, and whole numbers up to 100 stay as they are. 101, -1 and
    // 50.0 are dropped, the last because it is written as a fraction. Flag names keep their
    // capitals, unlike exe names.
    EXPECT_EQ(f.flags, (TextMap<std::uint8_t>{{"t", 100}, {"f", 0}, {"n", 37}, {"Site_Icons", 0}}));
    EXPECT_EQ(f.tunables, (TextMap<double>{{"frozen_after_secs", 12.5}, {"neg", -3.0}}));
    // A multiplier of 8 is kept and 9 drops the row. A repeated key costs just its own row here,
    // whereas in "games" it refuses the document.
    EXPECT_EQ(f.capture, (TextMap<CaptureOverride>{{"sync.exe", {std::nullopt, false}},
                                                   {"arr.exe", {3, true}},
                                                   {"ok.exe", {8, std::nullopt}}}));
}

TEST(GameFixCatalog, SiteGamesOwnTheirKeys) {
    // The x delimiter is needed because the text contains )" after 2016, which would end a plain
    // raw string early.
    std::string many = R"x({"site_games":[{"name":"Doom","keys":["doom","DOOM (2016)","slug:doom"]},
        {"name":"Doom Eternal","keys":["doom"]},{"name":"Slugs","keys":["slug:a","slug:b"]},
        {"name":"Sixteen","keys":["k1","k2","k3","k4","k5","k6","k7","k8","k9","k10","k11","k12","k13","k14","k15","k15","k17"]},
        {"name":"Twice","name":"x"},{"keys":["n"]},{"name":"!!!","keys":["!!!"]}, 5)x";
    for (int i = 0; i < 1000; ++i) many += R"(,{"name":"G)" + std::to_string(i) + R"("})";
    many += "]}";
    const GameFixes f = built(many);
    // 1,000 rows looked at: 8 given above, so G0..G991 come in and G992 on do not.
    ASSERT_EQ(f.site_games.size(), 4u + 992u);
    // The game's own name is a key too, so the listed "doom" adds nothing new, and slug: entries
    // are skipped. Doom Eternal also asks for "doom", but the earlier row owns it, so it is left
    // with its own name.
    EXPECT_EQ(f.site_games[0], (SiteGame{"Doom", {"doom", "doom 2016"}}));
    EXPECT_EQ(f.site_games[1], (SiteGame{"Doom Eternal", {"doom eternal"}}));
    EXPECT_EQ(f.site_games[2], (SiteGame{"Slugs", {"slugs"}}));
    // The duplicate k15 counts toward the 16, so k17 is not looked at.
    EXPECT_EQ(f.site_games[3].keys.size(), 16u);
    // The sixteen keys are the name "sixteen" plus k1 to k15.
    EXPECT_EQ(f.site_games[3].keys.back(), "k15");
    EXPECT_EQ(f.site_games.back().name, "G991");
}

TEST(GameFixCatalog, TheCacheFormWritesBackWhatCame) {
    // The input mixes orders, an array row, repeated keys and invalid values. Writing fixes the
    // table order and turns the array row into an object, but keeps the invalid values, the
    // repeated keys and the key order inside "z".
    const std::string in = R"({"site_games":[{"name":"A","name":"B"}],"capture":[{"exe":"x.exe","wgc_interval_mult":9,"z":[1,{"b":2,"a":1}]}],
        "tunables":{},"flags":{"x":"y"},"not_games":["nope"],"games":[],"renames":[["a","b"]]})";
    auto list = game_fixes_from_json(in);
    ASSERT_TRUE(list.ok()) << list.error();
    const std::string out = game_fixes_to_json(*list);
    EXPECT_EQ(out, R"({"renames":[{"from":"a","to":"b"}],"games":[],"not_games":["nope"],"flags":{"x":"y"},)"
                   R"("capture":[{"exe":"x.exe","wgc_interval_mult":9,"z":[1,{"b":2,"a":1}]}],)"
                   R"("site_games":[{"name":"A","name":"B"}]})");
    // The first three tables are written even when empty; the other four are left out.
    EXPECT_EQ(game_fixes_to_json(List{}), R"({"renames":[],"games":[],"not_games":[]})");
    // Read back, it gives the same document.
    auto again = game_fixes_from_json(out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(game_fixes_to_json(*again), out);
}

TEST(GameFixCatalog, StoringTellsWhetherTheContentChanged) {
    // An earlier test may have left a catalog behind, so the first call may return either value.
    // If it returns true, the second must return false; either way the catalog is now empty.
    ASSERT_FALSE(store_game_fixes({}) && store_game_fixes({}));
    EXPECT_FALSE(store_game_fixes({}));
    const GameFixes one = built(R"({"flags":{"x":50}})");
    EXPECT_TRUE(store_game_fixes(one));
    EXPECT_FALSE(store_game_fixes(one));
    // Entries building drops make no difference.
    EXPECT_FALSE(store_game_fixes(built(R"({"flags":{"x":50,"bad":50.0},"capture":[{"exe":"a.exe"}]})")));
    EXPECT_TRUE(store_game_fixes(built(R"({"flags":{"x":51}})")));
    EXPECT_TRUE(store_game_fixes({}));
}

}  // namespace
}  // namespace vantle::game_fixes
