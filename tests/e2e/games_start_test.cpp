// A starting game that could use a compatibility wrapper is announced, once per start
// until the user dismisses the offer; an anti-cheat game never is. The start also runs
// the icon and art step, which on this platform only logs.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// One daemon sees three starts in a row, because the second depends on the dismissal made during
// the first. Each block ends its game and waits for `game-stopped`, so the next start counts as a
// new session.
TEST(GameStartEndToEnd, AWrapperOfferUntilDismissedAndNoneForAntiCheatGames) {
    TempDir root;
    // Both windows are in the simulated world from the beginning; the processes that own them,
    // matched by name, come and go in the blocks below.
    const Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"windows", Json::array({Json{{"owner", "cnc3.exe"}, {"title", "C&C 3"}, {"bounds", {0, 0, 1280, 720}}},
                                 Json{{"owner", "csgo.exe"}, {"title", "CS"}, {"bounds", {0, 0, 1280, 720}}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Settings settings;
    settings.custom_games = {CustomGame{"Command and Conquer 3", {"cnc3.exe"}}, CustomGame{"Strike", {"csgo.exe"}}};
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 0;
    const fs::path exe = root.path() / "games" / "cnc3.exe";

    {
        FakeGame game(root.path() / "games", "cnc3.exe");
        // Events are taken by name wherever they are in the output, so waiting for `overlay-show`
        // first does not require it to precede `game-started`.
        ASSERT_TRUE(d.wait_event("overlay-show", 60s)) << d.stderr_text();
        const auto started = d.wait_event("game-started", 60s);
        ASSERT_TRUE(started) << d.stderr_text();
        EXPECT_EQ((*started)["payload"], Json({{"name", "Command and Conquer 3"},
                                               {"executable", "cnc3.exe"},
                                               {"pid", static_cast<std::uint32_t>(game.pid)},
                                               {"exe_path", exe.string()}}));
        // This takes the offer out of the pending events. The check at the end of the test relies
        // on it: a `wrapper-eligible` still found there would be a second announcement.
        const auto offer = d.wait_event("wrapper-eligible", 30s);
        ASSERT_TRUE(offer) << d.stderr_text();
        EXPECT_EQ((*offer)["payload"], Json({{"executable", "cnc3.exe"},
                                             {"heuristic", false},
                                             {"launch_flag_hint", "-win -fullscreen -xres 1920 -yres 1080"}}));
        // The fake game is a copy of `/bin/sleep`, which has no icon resource to extract.
        EXPECT_TRUE(d.wait_stderr("icons: no icon resource in " + exe.string() + " for Command and Conquer 3", 30s));
        EXPECT_TRUE(d.wait_stderr("art: no store artwork for Command and Conquer 3", 30s));
        // Status and dismissal both refer to the active game, so they have to be requested before
        // the game is killed.
        const Json status = d.request(++id, "wrapper_status_for_active_game");
        EXPECT_EQ(status["data"]["game_dir"], (root.path() / "games").string()) << json::dump(status);
        EXPECT_EQ(d.request(++id, "wrapper_dismiss_for_active_game")["data"], Json({{"dismissed", true}}));
        game.kill();
        ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    }
    {
        FakeGame game(root.path() / "games", "cnc3.exe");
        ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
        // The dismissal belongs to the game and not to the process: this start has a new pid and
        // is dismissed already.
        EXPECT_EQ(d.request(++id, "wrapper_status_for_active_game")["data"]["dismissed"], true);
        game.kill();
        ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    }
    {
        // The executable decides here, as the custom name "Strike" says nothing about anti-cheat.
        // The status names the block, and no offer may follow.
        FakeGame game(root.path() / "games", "csgo.exe");
        const auto started = d.wait_event("game-started", 60s);
        ASSERT_TRUE(started) << d.stderr_text();
        EXPECT_EQ((*started)["payload"]["executable"], "csgo.exe");
        EXPECT_EQ(d.request(++id, "wrapper_status_for_active_game")["data"]["eligibility"], "anti-cheat-blocked");
        game.kill();
        ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    }
    // The announcement runs right after `game-started` on the game-start worker; by the
    // time the games stopped, the dismissed and the anti-cheat game had their turn.
    EXPECT_FALSE(d.wait_event("wrapper-eligible", 1ms));
}

}  // namespace
}  // namespace vantle::testing
