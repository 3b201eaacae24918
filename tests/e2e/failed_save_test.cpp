// A save that fails after it took the replay puts the replay back, also when pictures
// keep arriving with uneven timing while the save runs; the save after the drive takes
// writes again holds the whole replay.
//
// The drive refuses writes through the daemon's file-size limit, which binds root too
// (permission bits do not): the test lowers it to nothing on the running daemon, so every
// file the save writes fails as on a full drive, and raises it again afterwards. The
// daemon inherits an ignored SIGXFSZ from this process, so a write past the limit fails
// instead of ending it. Without sound tracks the save hands its frames to the encoder
// program first, which gives the capture time to push pictures while the failing save
// runs.
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Sets the soft file-size limit of a process (the hard limit stays).
bool set_file_size_limit(pid_t pid, rlim_t bytes) {
    rlimit now{};
    if (::prlimit(pid, RLIMIT_FSIZE, nullptr, &now) != 0) return false;
    now.rlim_cur = bytes;
    return ::prlimit(pid, RLIMIT_FSIZE, &now, nullptr) == 0;
}

TEST(FailedSaveEndToEnd, EveryFailedSaveKeepsTheReplayWithUnevenPictureTiming) {
    TempDir root;
    Json scenario = fake_game_world();
    scenario["modifiers"] = Json{{"jitter_ms", 8}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    const fs::path clips = root.path() / "clips";
    Settings settings;
    settings.custom_games = {CustomGame{"Fake Game", {"fakegame"}}};
    settings.output_dir = clips.string();
    settings.desktop_audio_enabled = false;
    settings.microphone_enabled = false;
    // At 61 pictures a second the frame spacing (16 or 17 ms) follows no short pattern, so
    // the spacing of an earlier submission differs from a frame's own whatever the encoder
    // program's delay; at 60 a steady delay of three frames can hide the difference.
    settings.fps = 61;
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    // The simulated game's picture barely changes: the frozen-picture watch would start the
    // capture over half a minute in, while the saves still run.
    write_file(root.path() / "config" / "vantle" / "game-fixes.json", R"({"flags":{"frozen_watch":0}})");

    ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    FakeGame game(root.path() / "games", "fakegame");
    ASSERT_GT(game.pid, 0);
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    int id = 1;
    const Json before = wait_buffered(d, id, 6);
    ASSERT_EQ(before["status"], "capturing") << json::dump(before) << d.stderr_text();
    const std::uint64_t buffered = before["buffered_seconds"].get<std::uint64_t>();
    ASSERT_GE(buffered, 6u) << json::dump(before);

    ASSERT_TRUE(set_file_size_limit(d.pid(), 0)) << std::strerror(errno);
    // About one failed save in eight met a first new frame that the last taken one's
    // duration reached past.
    constexpr int kSaves = 40;
    for (int i = 0; i < kSaves; ++i) {
        SCOPED_TRACE("save " + std::to_string(i + 1));
        ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
        const auto failed = d.wait_event("clip-save-failed", 120s);
        ASSERT_TRUE(failed) << d.stderr_text();
        const std::string message = (*failed)["payload"].get<std::string>();
        ASSERT_NE(message.find("The replay is still in memory."), std::string::npos) << message << d.stderr_text();
        ASSERT_TRUE(wait_stderr_count(d, "save: failed, the replay was put back in the buffer", i + 1, 60s))
            << d.stderr_text();
    }
    EXPECT_EQ(stderr_count(d, "the replay could not be put back"), 0u) << d.stderr_text();

    ASSERT_TRUE(set_file_size_limit(d.pid(), RLIM_INFINITY)) << std::strerror(errno);
    const Json now = d.request(id++, "status")["data"];
    const std::uint64_t held = now.value("buffered_seconds", std::uint64_t{0});
    ASSERT_GE(held, buffered) << json::dump(now);
    ASSERT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const auto probe = ffprobe((*saved)["payload"].get<std::string>());
    ASSERT_TRUE(probe);
    // The clip holds the whole replay, up to the 60 s of the buffer: it starts at a
    // keyframe (one a second) and the status rounds to whole seconds.
    const double secs = std::stod((*probe)["format"]["duration"].get<std::string>());
    EXPECT_GE(secs, static_cast<double>(std::min<std::uint64_t>(held, 60)) - 2.0) << json::dump(*probe);

    d.send(R"({"id":999,"cmd":"quit"})");
    EXPECT_EQ(d.wait_exit(60s), 0);
}

}  // namespace
}  // namespace vantle::testing
