// Game names through the command channel: the summary of clips without a game, local
// name suggestions, and the catalog search that needs a signed-in user.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"

namespace vantle::testing {
namespace {

TEST(GameNamesEndToEnd, SummarySuggestionsAndSearch) {
    TempDir root;
    // The file name carries no game, so the clip counts as one without a game. Its expected shape,
    // `clip 9`, is "Clip 1" in lower case with the digit written as 9.
    write_ffmpeg_clip(root.path() / "videos" / "vantle" / "Clip 1.mp4", FfmpegClip{});
    Daemon::Options opts;
    opts.root = root.path();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 0;

    EXPECT_EQ(d.request(++id, "no_game_summary")["data"],
              "library: 1 clips, 1 without a game (1 in the clip folder, 0 in a subfolder); 0 of the first 1 carry "
              "the Vantle mark\nname shapes: 1x clip 9");

    const Json war = d.request(++id, "suggest_game_names", {{"q", "war"}})["data"];
    // Stops the test here when there are fewer than two rows, since the next lines index both.
    ASSERT_GE(war.size(), 2u) << json::dump(war);
    EXPECT_EQ(war[0], Json({{"name", "Warframe"}, {"source", "builtin"}}));
    EXPECT_EQ(war[1], Json({{"name", "War Thunder"}, {"source", "builtin"}}));
    // An integer limit is clamped: 0 gives 1 row and 50 gives 20.
    EXPECT_EQ(d.request(++id, "suggest_game_names", {{"q", "space trader"}, {"limit", 0}})["data"].size(), 1u);
    EXPECT_EQ(d.request(++id, "suggest_game_names", {{"q", "space trader"}, {"limit", 50}})["data"].size(), 20u);
    // A string, a fraction and a negative number are not clamped but replaced by the default of 8
    // rows.
    for (const Json& limit : {Json("5"), Json(2.5), Json(-1)})
        EXPECT_EQ(d.request(++id, "suggest_game_names", {{"q", "space trader"}, {"limit", limit}})["data"].size(), 8u)
            << json::dump(limit);
    EXPECT_EQ(d.request(++id, "suggest_game_names", {{"q", "a"}})["data"], Json::array());

    // With its spaces trimmed the query is one letter, which gets an empty list even without a
    // signed-in user; only a longer query reaches the sign-in error.
    EXPECT_EQ(d.request(++id, "search_games", {{"q", " a "}})["data"], Json::array());
    EXPECT_EQ(error_of(d.request(++id, "search_games", {{"q", "portal"}})), "not signed in");
}

}  // namespace
}  // namespace vantle::testing
