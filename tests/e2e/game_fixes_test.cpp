// The game-fix catalog cached in the configuration folder, as the real daemon loads it
// in test-recorder mode: renames in the clip list, capture overrides in the log, and no
// fetch thread.
#include <gtest/gtest.h>

#include <algorithm>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Sought as a substring of stderr, so it has to match the log byte for byte: the catalog's
// `wgc_interval_mult` of 2 appears as `Some(2)`, and the field the catalog leaves out as `None`.
constexpr const char* kOverrideLine =
    "capture: approved list overrides fakegame.exe: CaptureOverride { wgc_interval_mult: Some(2), readback_sync: None }";

// A daemon with its whole world on disk before it starts. `root` is declared before `daemon`, so
// the folder is there for as long as the daemon runs.
struct CatalogMachine {
    TempDir root;
    std::unique_ptr<Daemon> daemon;

    explicit CatalogMachine(const std::string& cache) {
        const Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"windows",
             Json::array({Json{{"owner", "fakegame.exe"}, {"title", "Fake Game"}, {"bounds", {0, 0, 1280, 720}}}})}};
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Settings settings;
        settings.custom_games = {CustomGame{"Fake Game", {"fakegame.exe"}}};
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        write_file(root.path() / "config" / "vantle" / "game-fixes.json", cache);
        write_ffmpeg_clip(root.path() / "videos" / "vantle" / "Halo 2026.01.01 - 12.00.00.mp4", FfmpegClip{});
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        daemon = std::make_unique<Daemon>(opts);
    }
    ~CatalogMachine() { daemon.reset(); }

    // The two fallback texts keep a clip that is listed without a game, "(none)", apart from one
    // that is not listed at all, "(missing)".
    std::string clip_game() {
        const Json reply = daemon->request(1, "list_clips");
        EXPECT_EQ(reply["ok"], true) << json::dump(reply);
        for (const auto& r : reply["data"])
            if (r["filename"] == "Halo 2026.01.01 - 12.00.00.mp4") return r.value("game", std::string("(none)"));
        return "(missing)";
    }
};

TEST(GameFixCatalogEndToEnd, TheCachedCatalogRenamesAndOverridesSilently) {
    CatalogMachine m(R"({"renames":[{"from":"Halo","to":"Halo MCC"}],"capture":[{"exe":"fakegame.exe","wgc_interval_mult":2}]})");
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    EXPECT_EQ(m.clip_game(), "Halo MCC");

    FakeGame game(m.root.path() / "games", "fakegame.exe");
    // Waiting for this line first gives the absence checks below their meaning: by then the
    // catalog has been loaded and applied to a game.
    EXPECT_TRUE(d.wait_stderr(kOverrideLine, 60s)) << d.stderr_text();
    const auto threads = thread_names(d.pid());
    // The name has 15 characters, the most Linux keeps for a thread, so it can be compared whole.
    EXPECT_EQ(std::count(threads.begin(), threads.end(), "vantle-game-fix"), 0);
    EXPECT_EQ(d.stderr_text().find("game-fixes"), std::string::npos);
}

TEST(GameFixCatalogEndToEnd, ABadCacheLeavesTheCatalogEmpty) {
    // Both caches begin with a complete rename, so any partial use would show as "Halo MCC". The
    // first has text after its closing brace; the second has a comma and 3,000,000 spaces before
    // it.
    for (const std::string& cache : {std::string("{\"renames\":[{\"from\":\"Halo\",\"to\":\"Halo MCC\"}]} nope"),
                                     "{\"renames\":[{\"from\":\"Halo\",\"to\":\"Halo MCC\"}]," +
                                         std::string(3'000'000, ' ') + "}"}) {
        CatalogMachine m(cache);
        Daemon& d = *m.daemon;
        ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
        EXPECT_EQ(m.clip_game(), "Halo");
        FakeGame game(m.root.path() / "games", "fakegame.exe");
        ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
        // Capture has to have started before the missing override line proves anything.
        EXPECT_TRUE(d.wait_stderr("capture: start requested for", 60s));
        EXPECT_EQ(d.stderr_text().find("approved list overrides"), std::string::npos);
    }
}

}  // namespace
}  // namespace vantle::testing
