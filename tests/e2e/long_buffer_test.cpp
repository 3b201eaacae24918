// The long buffer and crash recovery through the running daemon: frames and sound go to
// segment files in the clip folder, a save reads them back, and a session recording cut
// short by SIGKILL becomes a clip in the next run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "buffer/unfinished_sessions.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// One display, the fake game's window and its sound, and settings that name the fake
// game and send clips to <root>/clips.
struct LongBufferMachine {
    TempDir root;
    Settings settings;

    explicit LongBufferMachine(std::uint32_t long_buffer_minutes) {
        Json scenario = fake_game_world();
        scenario["process_audio"] = Json::array({Json{{"process", "fakegame"}, {"tone_hz", 440}}});
        write_file(root.path() / "scenario.json", json::dump(scenario));
        settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
        settings.output_dir = clips().string();
        settings.long_buffer_minutes = long_buffer_minutes;
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    }

    std::unique_ptr<Daemon> start() const {
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        return std::make_unique<Daemon>(opts);
    }
    fs::path clips() const { return root.path() / "clips"; }
    fs::path games() const { return root.path() / "games"; }
    fs::path buffer_folder() const { return clips() / ".vantle-buffer"; }
};

std::size_t count_codec(const Json& probe, const std::string& type) {
    std::size_t n = 0;
    for (const auto& s : probe["streams"])
        if (s.value("codec_type", std::string()) == type) ++n;
    return n;
}

// The most playable picture one video journal in the buffer folder holds.
std::uint64_t session_ms_on_disk(const fs::path& buffer) {
    std::uint64_t most = 0;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(buffer, ec)) {
        const SpillFolderSummary s = spill_folder_summary(folder.path());
        if (s.kind == SpillFolderSummary::Kind::Video) most = std::max(most, s.duration_ms);
    }
    return most;
}

// Every packet of every stream decodes (the first decoding error fails the program).
bool decodes_to_the_end(const fs::path& clip) {
    return run_program({"/usr/bin/ffmpeg", "-v", "error", "-xerror", "-nostdin", "-i", clip.string(), "-f", "null", "-"})
        .has_value();
}

TEST(LongBufferEndToEnd, FramesGoToDiskAndASaveReadsThemBack) {
    LongBufferMachine m(10);
    auto daemon = m.start();
    Daemon& d = *daemon;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    FakeGame game(m.games(), "fakegame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    wait_buffered(d, id, 1);
    // The game's sound too: a busy machine may open the tap well after the pictures start.
    ASSERT_TRUE(wait_tap_blocks(m.root.path() / "sim.sock", 450)) << d.stderr_text();
    // Then four seconds of pictures, the span the save below takes.
    ASSERT_TRUE(wait_buffered_more(d, id, 4)) << d.stderr_text();

    const Json status = d.request(id++, "get_status");
    ASSERT_EQ(status["ok"], true) << json::dump(status);
    const Json& lb = status["data"]["long_buffer"];
    ASSERT_TRUE(lb.is_object()) << json::dump(status);
    EXPECT_EQ(lb.size(), 5u) << json::dump(lb);
    EXPECT_EQ(lb["minutes"], 10);
    EXPECT_EQ(lb["on_disk"], true);
    EXPECT_GT(lb["disk_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(lb["note"].is_null()) << json::dump(lb);
    // Segment files of this run (no journal: no session recording runs).
    bool segments = false;
    for (const auto& folder : fs::directory_iterator(m.buffer_folder())) {
        EXPECT_FALSE(fs::exists(folder.path() / "session.journal"));
        for (const auto& f : fs::directory_iterator(folder.path()))
            segments = segments || f.path().extension() == ".seg";
    }
    EXPECT_TRUE(segments);

    const Json saved = d.request(id++, "save", Json{{"seconds", 4}});
    ASSERT_EQ(saved["ok"], true) << json::dump(saved);
    const auto clip = d.wait_event("clip-saved", 60s);
    ASSERT_TRUE(clip) << d.stderr_text();
    const fs::path path = (*clip)["payload"].is_string() ? fs::path((*clip)["payload"].get<std::string>())
                                                          : fs::path((*clip)["payload"].value("path", ""));
    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe) << path;
    EXPECT_EQ(count_codec(*probe, "video"), 1u);
    EXPECT_GE(count_codec(*probe, "audio"), 1u);
    EXPECT_GT(std::stod((*probe)["format"]["duration"].get<std::string>()), 3.0) << d.stderr_text();
    EXPECT_TRUE(decodes_to_the_end(path));
}

TEST(LongBufferEndToEnd, ASessionCutShortBySigkillIsRecoveredInTheNextRun) {
    LongBufferMachine m(0);
    std::uint64_t game_pid = 0;
    std::uint64_t on_disk_ms = 0;
    std::uint64_t captured_ms = 0;
    {
        auto daemon = m.start();
        Daemon& d = *daemon;
        ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
        const auto game_began = std::chrono::steady_clock::now();
        FakeGame game(m.games(), "fakegame");
        ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
        game_pid = static_cast<std::uint64_t>(game.pid);
        int id = 1;
        wait_buffered(d, id, 1);
        const auto toggled = std::chrono::steady_clock::now();
        const Json on = d.request(id++, "session_toggle");
        ASSERT_EQ(on["data"], true) << json::dump(on);
        // Killed once the disk holds two seconds of picture more than the shortest
        // session the next run offers. On a busy machine the picture's time runs behind
        // the wall clock (the fill of frames the capture missed is bounded in time), so
        // the wait is for what the disk holds, not for a time.
        const std::uint64_t enough_ms = kMinUnfinishedSessionMs + 2000;
        const auto deadline = toggled + 240s;
        while ((on_disk_ms = session_ms_on_disk(m.buffer_folder())) < enough_ms &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
        ASSERT_GE(on_disk_ms, enough_ms) << d.stderr_text();
        d.kill(SIGKILL);
        captured_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - game_began)
                .count());
        ASSERT_TRUE(d.wait_exit(30s));
    }
    ASSERT_GT(game_pid, 0u);
    ASSERT_TRUE(fs::exists(m.buffer_folder()));

    auto daemon = m.start();
    Daemon& d = *daemon;
    const auto offered = d.wait_event("unfinished-session", 60s);
    ASSERT_TRUE(offered) << d.stderr_text();
    const Json& sessions = (*offered)["payload"];
    ASSERT_EQ(sessions.size(), 1u) << json::dump(sessions);
    const Json& s = sessions[0];
    EXPECT_EQ(s["game"], "Fake Game");
    // All that was on disk when the daemon died, and no more than the game was captured
    // (the recording keeps the picture from the keyframe before the toggle).
    EXPECT_GE(s["seconds"].get<std::uint64_t>(), on_disk_ms / 1000) << json::dump(s);
    EXPECT_LE(s["seconds"].get<std::uint64_t>() * 1000, captured_ms) << json::dump(s);

    int id = 1;
    const Json listed = d.request(id++, "list_unfinished_sessions");
    ASSERT_EQ(listed["ok"], true) << json::dump(listed);
    EXPECT_EQ(listed["data"], sessions);

    const Json recovered = d.request(id++, "recover_session", Json{{"sessionId", s["id"]}}, 120s);
    ASSERT_EQ(recovered["ok"], true) << json::dump(recovered) << d.stderr_text();
    const fs::path path = recovered["data"]["path"].get<std::string>();
    EXPECT_NE(path.filename().string().find("Fake Game - Session (recovered)"), std::string::npos) << path;
    const auto saved = d.wait_event("clip-saved", 30s);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["payload"], path.string());

    const auto probe = ffprobe(path);
    ASSERT_TRUE(probe) << path;
    EXPECT_EQ(count_codec(*probe, "video"), 1u);
    EXPECT_GE(count_codec(*probe, "audio"), 1u);
    EXPECT_GT(std::stod((*probe)["format"]["duration"].get<std::string>()), static_cast<double>(on_disk_ms) / 1000 - 3);
    EXPECT_TRUE(decodes_to_the_end(path));
    EXPECT_FALSE(fs::exists(fs::path(s["folder"].get<std::string>())));

    // Nothing is left to offer.
    EXPECT_EQ(d.request(id++, "list_unfinished_sessions")["data"], Json::array());
}

}  // namespace
}  // namespace vantle::testing
