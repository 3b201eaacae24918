// Capture that follows a game through the running daemon over the simulated machine:
// a custom game's process appears, is recorded and saved, recorded as a session, and
// goes away again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e/harness.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A machine with one display and the fake game's window, and settings that name the
// fake game and send clips to <root>/clips.
struct GameMachine {
    TempDir root;
    std::unique_ptr<Daemon> daemon;

    GameMachine() {
        write_file(root.path() / "scenario.json", json::dump(fake_game_world()));
        Settings settings;
        settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
        settings.output_dir = clips().string();
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        daemon = std::make_unique<Daemon>(opts);
    }
    ~GameMachine() { daemon.reset(); }

    fs::path clips() const { return root.path() / "clips"; }
    fs::path games() const { return root.path() / "games"; }
};

// Events on standard output, in order: (name, payload).
std::vector<std::pair<std::string, Json>> events_of(const Daemon& d) {
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& line : d.stdout_lines()) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("event"))
            out.emplace_back(j["event"].get<std::string>(), j.value("payload", Json(nullptr)));
    }
    return out;
}

// The position of the first event `name` at or after `from`, or -1.
long find_event(const std::vector<std::pair<std::string, Json>>& events, const std::string& name, std::size_t from = 0) {
    for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].first == name) return static_cast<long>(i);
    return -1;
}

Json game_json(const FakeGame& game, const fs::path& exe) {
    return Json{{"name", "Fake Game"}, {"executable", "fakegame"}, {"exe_path", exe.string()}, {"pid", game.pid}};
}

TEST(GameCaptureEndToEnd, AGameIsFoundRecordedSavedAndRecordedAsASession) {
    GameMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 1;

    // Nothing records yet, so there is no session to start.
    const Json early = d.request(id++, "session_toggle");
    EXPECT_EQ(early["ok"], false) << json::dump(early);
    EXPECT_EQ(early["error"], "Start a game first: there is nothing being recorded.");

    FakeGame game(m.games(), "fakegame");
    ASSERT_GT(game.pid, 0);
    ASSERT_TRUE(d.wait_stderr("detector: game appeared — Fake Game (fakegame) pid " + std::to_string(game.pid), 60s))
        << d.stderr_text();
    const auto started = d.wait_event("game-started", 60s);
    ASSERT_TRUE(started) << d.stderr_text();
    EXPECT_EQ((*started)["payload"], game_json(game, m.games() / "fakegame"));

    const Json status = wait_buffered(d, id, 3);
    ASSERT_EQ(status["status"], "capturing") << json::dump(status) << d.stderr_text();
    EXPECT_GE(status.value("buffered_seconds", std::uint64_t{0}), 3u) << json::dump(status);
    const Json full = d.request(id++, "get_status")["data"];
    EXPECT_EQ(full["active_game"], "Fake Game") << json::dump(full);

    // A clip named after the game, in the chosen folder.
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    EXPECT_EQ(clip.filename().string().rfind("Fake Game", 0), 0u) << clip;
    EXPECT_EQ(clip.parent_path(), m.clips()) << clip;
    EXPECT_TRUE(fs::is_regular_file(clip)) << clip;
    EXPECT_GT(fs::file_size(clip), 0u) << clip;

    // A session by hand: on, then off after more than the shortest kept length.
    const Json on = d.request(id++, "session_toggle");
    ASSERT_EQ(on["ok"], true) << json::dump(on) << d.stderr_text();
    EXPECT_EQ(on["data"], true);
    const auto session_on = d.wait_event("session-recording");
    ASSERT_TRUE(session_on);
    EXPECT_EQ((*session_on)["payload"], (Json{{"on", true}}));
    std::uint64_t ran = 0;
    for (int i = 0; i < 600 && ran < 6; ++i) {
        const Json s = d.request(id++, "get_status")["data"]["session"];
        ASSERT_TRUE(s.is_object()) << "no session in the status: " << json::dump(s);
        ran = s.value("seconds", std::uint64_t{0});
        if (ran < 6) std::this_thread::sleep_for(250ms);
    }
    ASSERT_GE(ran, 6u);
    const Json off = d.request(id++, "session_toggle", Json::object(), 120s);
    ASSERT_EQ(off["ok"], true) << json::dump(off) << d.stderr_text();
    EXPECT_EQ(off["data"], false);
    const auto session_off = d.wait_event("session-recording", 60s);
    ASSERT_TRUE(session_off);
    const Json& p = (*session_off)["payload"];
    EXPECT_EQ(p["on"], false) << json::dump(p);
    EXPECT_EQ(p["kept"], true) << json::dump(p) << d.stderr_text();
    EXPECT_EQ(p["empty"], false) << json::dump(p);
    EXPECT_GE(p.value("seconds", std::uint64_t{0}), 6u) << json::dump(p);

    // The session is one clip of its own, marked as a session.
    const auto session_clip = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(session_clip) << d.stderr_text();
    const fs::path sclip = (*session_clip)["payload"].get<std::string>();
    EXPECT_EQ(sclip.filename().string().rfind("Fake Game - Session", 0), 0u) << sclip;
    EXPECT_TRUE(fs::is_regular_file(sclip)) << sclip;
    EXPECT_NE(sclip, clip);

    // The game ends: it is announced stopped, and its overlay goes a little later.
    const std::uint32_t pid = static_cast<std::uint32_t>(game.pid);
    const Json gone = game_json(game, m.games() / "fakegame");
    game.kill();
    const auto stopped = d.wait_event("game-stopped", 60s);
    ASSERT_TRUE(stopped) << d.stderr_text();
    EXPECT_EQ((*stopped)["payload"], gone);
    EXPECT_TRUE(d.wait_stderr("detector: game exited — Fake Game (pid " + std::to_string(pid) + ")", 30s));
    bool destroyed = false;
    for (int i = 0; i < 240 && !destroyed; ++i) {
        const auto events = events_of(d);
        const long at = find_event(events, "game-stopped");
        destroyed = at >= 0 && find_event(events, "overlay-destroy", static_cast<std::size_t>(at)) >= 0;
        if (!destroyed) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(destroyed) << d.stderr_text();
    const Json after = d.request(id++, "get_status")["data"];
    EXPECT_EQ(after["active_game"], nullptr) << json::dump(after);
    EXPECT_EQ(after["status"], "idle") << json::dump(after);

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

TEST(GameCaptureEndToEnd, AGameStartedAgainAtOnceKeepsItsOverlay) {
    GameMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();

    auto first = std::make_unique<FakeGame>(m.games(), "fakegame");
    ASSERT_GT(first->pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();

    // The game quits and comes straight back as a new process.
    first->kill();
    FakeGame second(m.games(), "fakegame");
    ASSERT_GT(second.pid, 0);
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    // A late `game-started` of the first process may still be on its way; the one that
    // counts names the second.
    std::optional<Json> again;
    do {
        again = d.wait_event("game-started", 60s);
    } while (again && (*again)["payload"]["pid"] != second.pid);
    ASSERT_TRUE(again) << d.stderr_text();

    // Give an expiring overlay well over its time to go, then look at what happened.
    int id = 1;
    EXPECT_EQ(wait_buffered(d, id, 1)["status"], "capturing") << d.stderr_text();
    std::this_thread::sleep_for(10s);
    const auto events = events_of(d);
    const long stopped = find_event(events, "game-stopped");
    ASSERT_GE(stopped, 0);
    EXPECT_EQ(find_event(events, "overlay-destroy", static_cast<std::size_t>(stopped)), -1) << d.stderr_text();
    // The second start is no fresh start: no overlay is shown for it.
    EXPECT_EQ(find_event(events, "overlay-show", static_cast<std::size_t>(stopped)), -1);
    const Json full = d.request(id++, "get_status")["data"];
    EXPECT_EQ(full["active_game"], "Fake Game") << json::dump(full);

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

}  // namespace
}  // namespace vantle::testing
