// Automatic clipping end to end for the titles with sources of their own: League of
// Legends over loopback TLS, War Thunder over loopback HTTP, Rocket League's Stats API
// set-up and stream, Minecraft's log (with the clip name's server context), Steam
// achievements from the stats folder, and a Roblox experience name from the games API.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "autoclip/game_servers.h"
#include "autoclip/kv_builder.h"
#include "autoclip/loopback_client.h"
#include "e2e/harness.h"
#include "json/writer.h"
#include "settings/record.h"
#include "web/fake_service.h"
#include "util/atomic_file.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// One daemon in test-recorder mode with a screen and a window of the game.
struct TitleRun {
    // Declared before the daemon so that it is destroyed after it: the folder with the scenario,
    // settings and clips is still there while the daemon shuts down.
    TempDir root;
    std::unique_ptr<Daemon> d;
    int id = 1;

    // Lays out everything the daemon reads at launch, then launches it. The scenario and the
    // settings file must both be on disk before the Daemon is constructed. exe serves as owner and
    // title of the simulated window, so each test passes the same name here, to custom_game and to
    // its FakeGame.
    void start(const std::string& exe, const std::map<std::string, std::string>& env) {
        const Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"windows", Json::array({Json{{"owner", exe}, {"title", exe}, {"bounds", {0, 0, 1280, 720}}}})}};
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Settings settings;
        settings.output_dir = (root.path() / "clips").string();
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        // The events keep their batch open for follow-ups and the seconds after them, up
        // to 12 s here; the rows read labels and names, which a second settles (the
        // events of one poll arrive together).
        opts.env["VANTLE_SANDBOX_AUTOCLIP_BATCH_MS"] = "1000";
        // Copied last, so a test's own entry replaces a default with the same key, the batch time
        // included.
        for (const auto& [k, v] : env) opts.env[k] = v;
        d = std::make_unique<Daemon>(opts);
    }
    bool ready() { return d->wait_event("daemon-ready", 60s).has_value(); }
    // Callers pass just the keys they set or change. A failed ASSERT in here leaves this helper
    // and not the test that called it, which runs on with the failure recorded.
    void save(Json s) {
        const Json r = d->request(id++, "save_settings", {{"settings", std::move(s)}}, 60s);
        ASSERT_EQ(r["ok"], true) << json::dump(r);
    }
    // Waits for the game, then for pictures to clip (the rows read the clips' names, not
    // their length: two seconds of them do).
    void started() {
        // Needs a FakeGame already running, and that in turn comes after the save that names its
        // executable in custom_games.
        ASSERT_TRUE(d->wait_event("game-started", 60s)) << d->stderr_text();
        wait_buffered(*d, id, 2);
    }
    Json status() { return d->request(id++, "autoclip_status")["data"]; }
    // Takes the next saved clip, so two calls in a row read two different clips. EXPECT stands
    // here because ASSERT cannot be used in a function that returns a value; on a timeout the
    // label is empty and the caller's comparison fails too.
    std::string saved_label() {
        const auto ev = d->wait_event("auto-clip-saved", 120s);
        EXPECT_TRUE(ev) << d->stderr_text();
        return ev ? (*ev)["payload"]["label"].get<std::string>() : "";
    }
};

Json custom_game(const std::string& name, const std::string& exe) {
    return Json::array({Json{{"name", name}, {"executables", {exe}}}});
}

TEST(AutoclipTitles, LeagueKillsMultikillAndBaronStealOverLoopbackTls) {
    // Guards events and served: the server answers polls while the test thread adds events and
    // reads the count.
    std::mutex mu;
    Json events = Json::array({Json{{"EventID", 0}, {"EventName", "GameStart"}}});
    int served = 0;
    RawHttpServer game(true, [&](const std::string& path) -> RawReply {
        std::lock_guard<std::mutex> lk(mu);
        // The name comes with a tag, while the events below call the killer "me" and "Me". The
        // expected labels need the tag dropped and the case ignored.
        if (path == "/liveclientdata/activeplayername") return {http_reply(200, "\"Me#EUW\"", 3), false};
        if (path == "/liveclientdata/eventdata") {
            // Counted before the reply is chosen: requests 1, 3 and 5 get the whole body, 2 and 4
            // the chunked one. A reader that copes with just one form would miss every second
            // list.
            ++served;
            const std::string body = Json{{"Events", events}}.dump();
            // Every other reply is chunked and closed without a close_notify.
            return served % 2 ? RawReply{http_reply(200, body), true} : RawReply{http_reply(200, body, 7), false};
        }
        return {http_reply(404, ""), true};
    });
    // The list only grows and is served whole each time, so the poller meets old events again and
    // has to pick out the new ones.
    auto add = [&](Json e) {
        std::lock_guard<std::mutex> lk(mu);
        events.push_back(std::move(e));
    };
    auto served_count = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return served;
    };
    // Created after the server, and so destroyed before it: the daemon is gone before the handler
    // and the locals it captures.
    TitleRun run;
    run.start("leagueoflegends", {{"VANTLE_AUTOCLIP_LOL_PORT", std::to_string(game.port())}});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    run.save({{"auto_clips_enabled", true}, {"auto_clips_lol", true},
              {"custom_games", custom_game("League of Legends", "leagueoflegends")}});
    FakeGame fake(run.root.path() / "games", "leagueoflegends");
    run.started();
    ASSERT_TRUE(run.d->wait_stderr("autoclip: League poller started", 60s));
    // The first list is the baseline.
    for (int i = 0; i < 600 && served_count() < 2; ++i) std::this_thread::sleep_for(50ms);
    // A second request for the list means the first reply, with GameStart alone, has been taken as
    // the baseline. Added sooner, this kill could be part of the baseline and never be reported.
    add(Json{{"EventID", 1}, {"EventName", "ChampionKill"}, {"KillerName", "me"}});
    add(Json{{"EventID", 2}, {"EventName", "Multikill"}, {"KillerName", "me"}, {"KillStreak", 2}});
    ASSERT_TRUE(run.d->wait_stderr("autoclip: event Kill (lol_kill)", 60s)) << run.d->stderr_text();
    // No first blood event is ever served; the daemon derives it from the first ChampionKill in
    // the list.
    EXPECT_TRUE(run.d->wait_stderr("autoclip: event First blood (lol_first_blood)"));
    // Kill, first blood and multikill share one batch and give one clip, named after the
    // KillStreak of 2. Had they been clipped apart, the next saved_label would not return the
    // Baron steal.
    EXPECT_EQ(run.saved_label(), "Double kill");
    // Stolen is the text "TRUE", not a JSON boolean, and must still count as a steal.
    add(Json{{"EventID", 3}, {"EventName", "BaronKill"}, {"KillerName", "Me"}, {"Stolen", "TRUE"}});
    EXPECT_EQ(run.saved_label(), "Baron steal");
    const Json lol = run.status()["games"]["lol"];
    EXPECT_EQ(lol["connected"], true) << json::dump(lol);
    EXPECT_EQ(lol["local_seen"], true);
    // The server was listening before the daemon started, so not even the first poll may fail.
    EXPECT_EQ(run.d->stderr_text().find("autoclip: League not answering yet"), std::string::npos);
}

TEST(AutoclipTitles, WarThunderDoubleKillFromTheHudMessages) {
    std::mutex mu;
    Json damage = Json::array({Json{{"id", 1}, {"msg", "Pilot (Bf 109) shot down Old (Yak-3)"}}});
    RawHttpServer game(false, [&](const std::string& path) -> RawReply {
        std::lock_guard<std::mutex> lk(mu);
        if (!path.starts_with("/hudmsg")) return {http_reply(404, ""), true};
        // The full damage list goes out whatever the request asks for, so earlier messages come
        // back on each poll.
        return {http_reply(200, Json{{"events", Json::array()}, {"damage", damage}}.dump()), true};
    });
    TitleRun run;
    run.start("aces", {{"VANTLE_AUTOCLIP_WT_PORT", std::to_string(game.port())}});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    // The setting has a bracketed tag before the name, while the feed says "Pilot" and later
    // "pilot@psn". Both kills count only if tag, suffix and case are ignored.
    run.save({{"auto_clips_enabled", true}, {"auto_clips_wt", true}, {"auto_clips_wt_name", "[TAG] Pilot"},
              {"custom_games", custom_game("War Thunder", "aces")}});
    FakeGame fake(run.root.path() / "games", "aces");
    run.started();
    for (int i = 0; i < 600 && game.paths().size() < 2; ++i) std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> lk(mu);
        damage.push_back(Json{{"id", 2}, {"msg", "Pilot (Bf 109) shot down Enemy (Spitfire)"}});
    }
    // Waiting for this line before adding id 3 puts the two kills in different polls. They still
    // make one clip, as the second arrives while the batch is open.
    ASSERT_TRUE(run.d->wait_stderr("autoclip: event Kill (wt_kill)", 60s)) << run.d->stderr_text();
    {
        std::lock_guard<std::mutex> lk(mu);
        damage.push_back(Json{{"id", 3}, {"msg", "pilot@psn (Bf 109) destroyed Tank (T-34)"}});
    }
    EXPECT_EQ(run.saved_label(), "Double kill");
    // The kill already in the feed at the first poll was never reported.
    const std::string err = run.d->stderr_text();
    const auto first = err.find("autoclip: event Kill (wt_kill)");
    // Exactly two lines are expected, for ids 2 and 3; a third would mean id 1 was counted. Each
    // search starts one past the previous hit so as not to find it again.
    const auto second = err.find("autoclip: event Kill (wt_kill)", first + 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(err.find("autoclip: event Kill (wt_kill)", second + 1), std::string::npos);
    EXPECT_EQ(run.status()["games"]["wt"]["connected"], true);
}

TEST(AutoclipTitles, RocketLeagueSetUpAndAGoalFromTheStatsStream) {
    PushServer game;
    TitleRun run;
    const fs::path cfg = run.root.path() / "rlcfg";
    fs::create_directories(cfg);
    // The CRLF line ends and the unrelated section are there to be compared byte for byte: set-up
    // may change the rate and nothing else.
    const std::string ini = "[Core]\r\nx=1\r\n[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=0\r\n";
    write_file(cfg / "DefaultStatsAPI.ini", ini);
    run.start("rocketleague",
              {{"VANTLE_AUTOCLIP_RL_CFG_DIR", cfg.string()}, {"VANTLE_AUTOCLIP_RL_PORT", std::to_string(game.port())}});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    run.save({{"auto_clips_enabled", true}, {"auto_clips_rl", true},
              {"custom_games", custom_game("Rocket League", "rocketleague")}});
    // Read straight after the save, without waiting: the ini must be rewritten by the time
    // save_settings replies.
    EXPECT_EQ(read_file(cfg / "DefaultStatsAPI.ini"),
              "[Core]\r\nx=1\r\n[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=10\r\n");
    const Json record = Json::parse(read_file(cfg / "DefaultStatsAPI.ini.vantle.json"));
    EXPECT_EQ(record["original"], "0");
    EXPECT_EQ(record["ours"], "10");

    FakeGame fake(run.root.path() / "games", "rocketleague");
    run.started();
    ASSERT_TRUE(game.wait_client(60s)) << run.d->stderr_text();
    // The client may connect before the line is written.
    EXPECT_TRUE(run.d->wait_stderr("autoclip: Rocket League client for 127.0.0.1:" + std::to_string(game.port())))
        << run.d->stderr_text();
    const std::string state = R"({"Event":"UpdateState","Data":{"MatchGuid":"M","Game":{"bHasTarget":true,"Target":{"Name":"Me"}},)"
                              R"("Players":[{"Name":"Me","TeamNum":0,"Goals":0}]}})";
    // The first 30 bytes stop right after "Data":, so the client has to keep an incomplete message
    // until the rest arrives.
    ASSERT_TRUE(game.push(state.substr(0, 30)));
    // One push ends the state and brings the goal, so one read may hold two messages. The state
    // must come first, as it tells who the local player is. Data is an object there, but JSON
    // inside a string here.
    ASSERT_TRUE(game.push(state.substr(30) + "\n" + R"({"Event":"GoalScored","Data":"{\"GoalSpeed\":100,\"Scorer\":{\"Name\":\"Me\"}}"})"));
    EXPECT_EQ(run.saved_label(), "Goal");
    EXPECT_EQ(run.status()["games"]["rl"]["local_seen"], true);

    // Switched off: the ini as it was, the record gone.
    run.save({{"auto_clips_rl", false}});
    EXPECT_TRUE(run.d->wait_stderr("autoclip: took rl's setup back out of " + cfg.string()));
    // Compared with the text from before the set-up, so PacketSendRate must be back at 0.
    EXPECT_EQ(read_file(cfg / "DefaultStatsAPI.ini"), ini);
    EXPECT_FALSE(fs::exists(cfg / "DefaultStatsAPI.ini.vantle.json"));
}

TEST(AutoclipTitles, MinecraftKillClipNamedAfterTheServer) {
    TitleRun run;
    const fs::path logs = run.root.path() / "mc" / "logs";
    fs::create_directories(logs);
    const fs::path log = logs / "latest.log";
    // Written before the daemon starts, so the player's name has to be read from lines already in
    // the log.
    write_file(log, "[11:59:00] [main/INFO]: Setting user: Steve\n");
    // The stream is a temporary: it closes, and so flushes, at the end of the statement, and the
    // line is on disk when append returns.
    auto append = [&](const std::string& line) { std::ofstream(log, std::ios::app) << line << "\n"; };
    run.start("javamc", {});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    run.save({{"auto_clips_enabled", true}, {"auto_clips_mc", true}, {"clip_name_context", true},
              {"custom_games", custom_game("Minecraft", "javamc")}});
    // With no path in the environment, the --gameDir argument is what leads to this log folder.
    FakeGame fake(run.root.path() / "games", "javamc", {"--gameDir", (run.root.path() / "mc").string()});
    run.started();
    // Capitals and a trailing dot on purpose: the context and the clip name must show
    // play.example.net.
    append("[12:00:00] [Render thread/INFO]: Connecting to Play.Example.NET., 25565");
    ASSERT_TRUE(run.d->wait_stderr("game context: Minecraft now on play.example.net", 60s)) << run.d->stderr_text();
    // The watcher reads the log once a second; its thread's start is in the log.
    for (int i = 0; i < 100 && run.status()["games"]["mc"]["local_seen"] != true; ++i) std::this_thread::sleep_for(100ms);
    append("[12:00:05] [Render thread/INFO]: [System] [CHAT] Alex was slain by Steve");
    const auto saved = run.d->wait_event("auto-clip-saved", 120s);
    ASSERT_TRUE(saved) << run.d->stderr_text();
    EXPECT_EQ((*saved)["payload"]["label"], "Kill");
    const std::string name = fs::path((*saved)["payload"]["path"].get<std::string>()).filename().string();
    EXPECT_TRUE(name.starts_with("Minecraft - play.example.net")) << name;
    // The player is now the victim, which makes it a death, and the line lacks the [System] mark
    // of the kill before it.
    append("[12:00:09] [Render thread/INFO]: [CHAT] Steve was slain by Zombie");
    EXPECT_TRUE(run.d->wait_stderr("autoclip: event Death (mc_death)", 60s)) << run.d->stderr_text();
}

TEST(AutoclipTitles, SteamAchievementUnlockedDuringPlay) {
    TitleRun run;
    const fs::path lib = run.root.path() / "lib";
    const fs::path stats = run.root.path() / "stats";
    fs::create_directories(lib / "steamapps" / "common" / "MyGame");
    fs::create_directories(stats);
    write_file(lib / "steamapps" / "appmanifest_4000.acf",
               "\"AppState\"\n{\n\t\"appid\"\t\t\"4000\"\n\t\"installdir\"\t\t\"MyGame\"\n}\n");
    const auto now = [] {
        return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Bit 0 of stat 1 was unlocked a day (86400 s) ago, so it belongs to the baseline.
    write_file(stats / "UserGameStats_1_4000.bin", autoclip::stats_file({{"1", "0", now() - 86400}}));
    autoclip::KvBytes schema;
    // Names bit 1 of stat 1, the one unlocked later; the clip's label comes from this text.
    schema.open("4000").open("stats").open("1").open("bits").open("1").open("display").open("name")
        .str("english", "First Steps").close().close().close().close().close().close().close();
    write_file(stats / "UserGameStatsSchema_4000.bin", schema.b);
    run.start("mygame", {{"VANTLE_AUTOCLIP_STEAM_STATS_DIR", stats.string()}});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    run.save({{"auto_clips_enabled", true}, {"auto_clips_steam", true},
              {"custom_games", custom_game("MyGame", "mygame")}});
    // Runs from the installdir of the manifest, which ties the process to app 4000 and so to the
    // stats files with that number.
    FakeGame fake(lib / "steamapps" / "common" / "MyGame", "mygame");
    run.started();
    // The baseline scan found the stats file.
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
        found = run.status()["games"]["steam"]["connected"] == true;
        if (!found) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(found) << json::dump(run.status());
    // Bit 0 stays in the rewritten file and bit 1 is new, so one clip is expected, not two.
    write_file(stats / "UserGameStats_1_4000.bin", autoclip::stats_file({{"1", "0", now() - 86400}, {"1", "1", now()}}));
    EXPECT_EQ(run.saved_label(), "First Steps");
    EXPECT_EQ(run.status()["session"]["clips"], 1);
}

TEST(AutoclipTitles, RobloxExperienceNameFromTheGamesApi) {
    FakeService api;
    // The name has a bracketed prefix, an emoji and a tail; the log line expected below has "Adopt
    // Me" directly after "now on", so the prefix must be gone.
    api.reply("GET", "/v1/games",
              FakeReply(200, R"({"data":[{"id":123,"name":"[UPD] Adopt Me! \ud83d\udc36 | Pets & more"}]})"));
    TitleRun run;
    const fs::path hook = run.root.path() / "hook.json";
    // Sends requests for the games host to the fake service and names the CA its certificate is
    // checked against.
    const Json hook_doc{{"hosts", {{"games.roblox.com", api.target()}}}, {"ca_file", test_certificates().ca_pem.string()}};
    write_file(hook, hook_doc.dump());
    const fs::path logs = run.root.path() / "home" / "Library" / "Application Support" / "Roblox" / "logs";
    fs::create_directories(logs);
    run.start("robloxplayer", {{"HOME", (run.root.path() / "home").string()}, {"VANTLE_TEST_NETWORK", hook.string()}});
    ASSERT_TRUE(run.ready()) << run.d->stderr_text();
    run.save({{"clip_name_context", true}, {"custom_games", custom_game("Roblox", "robloxplayer")}});
    FakeGame fake(run.root.path() / "games", "robloxplayer");
    // Automatic clips are not switched on here and no clip is saved, so there is no wait for
    // buffered pictures.
    ASSERT_TRUE(run.d->wait_event("game-started", 60s)) << run.d->stderr_text();
    write_file(logs / "0.1_20240101_Player_ABC_last.log",
               "2024-01-01T00:00:00Z,1.0,abc,6 [FLog::Output] ! Joining game\n"
               "2024-01-01T00:00:01Z,2.0,abc,6 [FLog::GameJoinLoadTime] Report game_join_loadtime: placeid:1, "
               "universeid:123, ms:900\n");
    EXPECT_TRUE(run.d->wait_stderr("game context: Roblox now on Adopt Me", 60s)) << run.d->stderr_text();
    const auto reqs = api.requests_to("GET", "/v1/games");
    ASSERT_EQ(reqs.size(), 1u);
    // The id comes from universeid:123 in the log, not from placeid:1, and is looked up once.
    EXPECT_EQ(reqs[0].target, "/v1/games?universeIds=123");
}

}  // namespace
}  // namespace vantle::testing
