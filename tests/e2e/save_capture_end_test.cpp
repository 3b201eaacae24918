// A save and a capture that ends while it runs, through the running daemon over the
// simulated machine: the window's stream stops, or the game exits and comes back, while
// the clip is being written. The save is held in its writing step by an encoder program
// that waits while a file exists; the test acts, then lets it go.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// A daemon started from a copy beside an encoder program that hands every job to the
// system's ffmpeg, except that the clip writer's jobs (they ask for "+faststart") wait
// while `hold()` exists, after touching `held()`. The machine has one display and the
// fake game's window; settings name the fake game and send clips to <root>/clips.
struct HeldSaveMachine {
    TempDir root;
    std::unique_ptr<Daemon> daemon;

    explicit HeldSaveMachine(const Json& modifiers = nullptr) {
        Json scenario = fake_game_world();
        if (!modifiers.is_null()) scenario["modifiers"] = modifiers;
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Settings settings;
        settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
        settings.output_dir = clips().string();
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));

        const fs::path binary = daemon_with_encoder(root.path() / "bin", "#!/bin/sh\n"
                              "case \" $* \" in\n"
                              "  *\" +faststart \"*)\n"
                              "    if [ -e '" + hold().string() + "' ]; then\n"
                              "      : > '" + held().string() + "'\n"
                              "      while [ -e '" + hold().string() + "' ]; do sleep 0.05; done\n"
                              "    fi;;\n"
                              "esac\n"
                              "exec /usr/bin/ffmpeg \"$@\"\n");

        Daemon::Options opts;
        opts.root = root.path();
        opts.binary = binary;
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        daemon = std::make_unique<Daemon>(opts);
    }
    ~HeldSaveMachine() {
        std::error_code ec;
        fs::remove(hold(), ec);
        daemon.reset();
    }

    fs::path clips() const { return root.path() / "clips"; }
    fs::path games() const { return root.path() / "games"; }
    fs::path sock() const { return root.path() / "sim.sock"; }
    fs::path encoder() const { return root.path() / "bin" / "binaries" / "vantle-encoder"; }
    fs::path hold() const { return root.path() / "hold"; }
    fs::path held() const { return root.path() / "held"; }

    // Starts a manual save and waits until it is held in its writing step.
    bool save_and_hold(int& id) {
        write_file(hold(), "");
        std::error_code ec;
        fs::remove(held(), ec);
        if (daemon->request(id++, "save")["data"] != Json::parse(R"({"queued":true})")) return false;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(held())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void let_save_go() { fs::remove(hold()); }
};

// Polls `get_status` until `met` holds for its data (false after a generous deadline);
// `last` is the last data read.
bool status_becomes(Daemon& d, int& id, const std::function<bool(const Json&)>& met, Json& last) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        last = d.request(id++, "get_status")["data"];
        if (met(last)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A manual save while the held one runs is ignored, as any second manual save is.
void expect_one_save_at_a_time(Daemon& d, int& id) {
    const Json now = d.request(id++, "get_status")["data"];
    EXPECT_EQ(now["status"], std::string("saving")) << json::dump(now);
    const std::string ignored = "save: hotkey fired during a save, ignored";
    const std::size_t before = stderr_count(d, ignored);
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    EXPECT_TRUE(wait_stderr_count(d, ignored, before + 1, 60s)) << d.stderr_text();
    EXPECT_EQ(stderr_count(d, "save: triggered"), 1u) << d.stderr_text();
}

TEST(SaveCaptureEndEndToEnd, AStreamThatStopsDuringASaveIsRecordedAgainAfterIt) {
    HeldSaveMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("vantled: ffmpeg = " + m.encoder().string(), 30s)) << d.stderr_text();
    int id = 1;

    FakeGame game(m.games(), "fakegame");
    ASSERT_GT(game.pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_EQ(wait_buffered(d, id, 3)["status"], "capturing") << d.stderr_text();

    ASSERT_TRUE(m.save_and_hold(id)) << d.stderr_text();
    EXPECT_EQ(sim_control(m.sock(), Json{{"op", "stream.stop"}})["ok"], true);
    // The run ends while the save is held: its encoder goes, the status stays the save's.
    Json status;
    ASSERT_TRUE(status_becomes(d, id, [](const Json& s) { return s["encoder_backend"].is_null(); }, status))
        << json::dump(status) << d.stderr_text();
    expect_one_save_at_a_time(d, id);

    m.let_save_go();
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    EXPECT_TRUE(fs::is_regular_file((*saved)["payload"].get<std::string>()));

    // The supervisor starts the capture again, and the buffer grows.
    ASSERT_TRUE(status_becomes(
        d, id,
        [](const Json& s) { return s["status"] == "capturing" && !s["encoder_backend"].is_null(); }, status))
        << json::dump(status) << d.stderr_text();
    EXPECT_TRUE(wait_buffered_more(d, id, 2)) << d.stderr_text();

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

// The game exits while a save is held and starts again as a new process, during the save
// or after it: either way the new session is recorded and saved, and while the first
// save runs no second one starts.
void game_comes_back(bool during_save) {
    HeldSaveMachine m;
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("vantled: ffmpeg = " + m.encoder().string(), 30s)) << d.stderr_text();
    int id = 1;

    auto first = std::make_unique<FakeGame>(m.games(), "fakegame");
    ASSERT_GT(first->pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_EQ(wait_buffered(d, id, 3)["status"], "capturing") << d.stderr_text();

    ASSERT_TRUE(m.save_and_hold(id)) << d.stderr_text();
    first->kill();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    expect_one_save_at_a_time(d, id);

    std::unique_ptr<FakeGame> second;
    auto start_second = [&] {
        second = std::make_unique<FakeGame>(m.games(), "fakegame");
        ASSERT_GT(second->pid, 0);
        std::optional<Json> again;
        do {
            again = d.wait_event("game-started", 60s);
        } while (again && (*again)["payload"]["pid"] != second->pid);
        ASSERT_TRUE(again) << d.stderr_text();
    };
    if (during_save) {
        start_second();
        if (::testing::Test::HasFatalFailure()) return;
        // The new game's capture may already run; the status stays the save's.
        expect_one_save_at_a_time(d, id);
    }

    m.let_save_go();
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();

    if (!during_save) {
        Json status;
        ASSERT_TRUE(status_becomes(d, id, [](const Json& s) { return s["status"] == "idle"; }, status))
            << json::dump(status);
        start_second();
        if (::testing::Test::HasFatalFailure()) return;
    }

    // The new session records and saves a clip of its own.
    const Json status = wait_buffered(d, id, 2);
    ASSERT_EQ(status["status"], "capturing") << json::dump(status) << d.stderr_text();
    ASSERT_GE(status.value("buffered_seconds", std::uint64_t{0}), 2u) << json::dump(status) << d.stderr_text();
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto next = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(next) << d.stderr_text();
    const fs::path next_clip = (*next)["payload"].get<std::string>();
    EXPECT_NE(next_clip, clip);
    EXPECT_TRUE(fs::is_regular_file(next_clip)) << next_clip;
    EXPECT_EQ(d.stderr_text().find("capture: start skipped — already Capturing"), std::string::npos)
        << d.stderr_text();

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

TEST(SaveCaptureEndEndToEnd, AGameThatComesBackDuringASaveIsRecordedAndSaved) { game_comes_back(true); }

TEST(SaveCaptureEndEndToEnd, AGameThatComesBackAfterASaveItOutlivedIsRecordedAndSaved) { game_comes_back(false); }

// A save asked for right after the game started, before its window's stream has sent a
// picture (the simulated window draws one picture every 100 s), is answered with the
// capture's short age.
TEST(SaveCaptureEndEndToEnd, ASaveRightAfterTheGameStartsSaysRecordingOnlyJustStarted) {
    HeldSaveMachine m(Json{{"rate", 0.01}});
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    int id = 1;

    FakeGame game(m.games(), "fakegame");
    ASSERT_GT(game.pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto failed = d.wait_event("clip-save-failed", 60s);
    ASSERT_TRUE(failed) << d.stderr_text();
    EXPECT_EQ((*failed)["payload"],
              std::string("Vantle only just started recording Fake Game. Give it a few seconds and try again."));
    const Json status = d.request(id++, "get_status")["data"];
    EXPECT_EQ(status["status"], "capturing") << json::dump(status);
    EXPECT_EQ(status["buffer_seconds"], 0) << json::dump(status);

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

}  // namespace
}  // namespace vantle::testing
