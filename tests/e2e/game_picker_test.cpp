// The game picker against a real game process: the detected games, the pin, and the
// running applications with their window state.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// The daemon's answer to `cmd` once a row satisfying `match` is in it (the game process
// may still be starting); the last answer when it never is.
Json rows_once(Daemon& d, int& id, const std::string& cmd, const std::function<bool(const Json&)>& match) {
    // Asks up to 100 times with 100 ms between, so about 10 seconds plus the requests themselves.
    // `id` is raised before each request and shared with the caller, whose next `++id` is
    // therefore still unused.
    Json data;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const Json reply = d.request(++id, cmd);
        EXPECT_EQ(reply["ok"], true) << json::dump(reply);
        data = reply["data"];
        for (const auto& row : data)
            if (match(row)) return data;
        std::this_thread::sleep_for(100ms);
    }
    return data;
}

TEST(GamePickerEndToEnd, DetectedGamesPinAndRunningApps) {
    TempDir root;
    // The title has outer spaces and a zero-width space inside; the process list is expected to
    // show it as "Fake Game".
    write_file(root.path() / "scenario.json", json::dump(fake_game_world(" Fake\u200B Game ")));
    Settings settings;
    settings.custom_games = {CustomGame{"My Game", {"fakegame"}}};
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();

    FakeGame game(root.path() / "games", "fakegame");
    const auto pid = static_cast<std::uint32_t>(game.pid);
    int id = 0;
    // Rows are compared whole, so an additional or missing key fails too. The name comes from the
    // custom game in the settings, not from the window title.
    const Json row{{"active", false}, {"executable", "fakegame"}, {"name", "My Game"}, {"pid", pid}};
    Json detected = rows_once(d, id, "list_detected_games", [&](const Json& r) { return r == row; });
    EXPECT_NE(std::find(detected.begin(), detected.end(), row), detected.end()) << json::dump(detected);

    EXPECT_EQ(d.request(++id, "set_active_game", {{"pid", pid}})["data"], Json({{"pinned", pid}}));
    // Pinning may change nothing in the row but `active`.
    Json pinned = row;
    pinned["active"] = true;
    detected = d.request(++id, "list_detected_games")["data"];
    EXPECT_NE(std::find(detected.begin(), detected.end(), pinned), detected.end()) << json::dump(detected);
    // Without a pid the command removes the pin and answers with null.
    EXPECT_EQ(d.request(++id, "set_active_game")["data"], Json({{"pinned", nullptr}}));

    // The condition includes the window, as the process may be listed before its window is matched
    // to it.
    const Json apps = rows_once(d, id, "list_running_processes",
                                [](const Json& r) { return r["executable"] == "fakegame" && r["has_window"] == true; });
    // Without this flag the checks in the loop would pass when no row is the game.
    bool found = false;
    for (const auto& r : apps) {
        // The daemon must not offer itself as an application.
        EXPECT_NE(r["executable"], "vantled") << json::dump(r);
        if (r["executable"] != "fakegame") continue;
        found = true;
        EXPECT_EQ(r["has_window"], true);
        EXPECT_EQ(r["window_title"], "Fake Game");
        EXPECT_EQ(r["display_name"], nullptr);
        EXPECT_EQ(r["exe_path"], (root.path() / "games" / "fakegame").string());
    }
    EXPECT_TRUE(found) << json::dump(apps);
    // Applications with a window come first, so the first row has to have one.
    EXPECT_EQ(apps[0]["has_window"], true) << json::dump(apps);
}

}  // namespace
}  // namespace vantle::testing
