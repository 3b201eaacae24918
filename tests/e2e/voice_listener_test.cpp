// The voice listener while a custom game records: the simulated microphone's tone, which
// the stand-in engine hears as the built-in phrase, saves clips at most every six
// seconds, and the listener follows the game's start and end.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "json/writer.h"
#include "settings/record.h"
#include "util/sha256.h"
#include "voice/engine_paths.h"
#include "voice/voice_zip.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(VoiceListenerEndToEnd, ThePhraseSavesClipsWhileTheGameRecords) {
    TempDir root;
    const Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"windows", Json::array({Json{{"owner", "voicegame"}, {"title", "Voice Game"}, {"bounds", {0, 0, 1280, 720}}}})},
        {"microphones", Json::array({Json{{"name", "Sim Microphone"}, {"rate", 44100}, {"channels", 1},
                                          {"tone_hz", 440}, {"level", 0.25}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Settings s = settings_default();
    s.custom_games = {CustomGame{"Voice Game", {"voicegame"}}};
    s.voice_clip_enabled = true;
    const fs::path config = root.path() / "config" / "vantle";
    write_file(config / "settings.json", json::dump(*settings_to_value(s)));
    // Engine and model already installed: the stand-in engine, and a model that hears
    // the microphone's 440 Hz as the built-in phrase.
    const std::string engine = voice_file_bytes(fake_voice_engine());
    write_file(config / "voice" / "engine-0.3.42" / "libvosk.so", engine);
    write_file(config / "voice" / "engine-0.3.42" / ".complete", sha256_hex(engine));
    write_file(config / "voice" / "model-small-en-us-0.15" / "vocabulary", "clip\nit\nvan\ntell\n");
    write_file(config / "voice" / "model-small-en-us-0.15" / "tones", "440 clip it van tell\n");
    write_file(config / "voice" / "model-small-en-us-0.15" / ".complete", "");

    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    // No game yet: no listener.
    EXPECT_EQ(d.stderr_text().find("voice: listening"), std::string::npos);

    auto game = std::make_unique<FakeGame>(root.path() / "games", "voicegame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("voice: listening", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_stderr("voice: heard the phrase, saving", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    // The tone goes on: the matches of the next six seconds save nothing, the first
    // after them a second clip.
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    const std::string err = d.stderr_text();
    // Each heard phrase that saved is a log line "[HH:MM:SS.mmm] voice: heard …": at
    // least the two saves, and never two within the six seconds that follow a save
    // (a busy machine takes longer to save, so more may come while the test waits).
    std::vector<double> heard_at;
    const std::string heard_line = "] voice: heard the phrase, saving";
    for (std::size_t at = err.find(heard_line); at != std::string::npos; at = err.find(heard_line, at + 1)) {
        const std::size_t open = err.rfind('[', at);
        int h = 0, m = 0;
        double sec = 0;
        if (open != std::string::npos && std::sscanf(err.c_str() + open, "[%d:%d:%lf]", &h, &m, &sec) == 3)
            heard_at.push_back(h * 3600.0 + m * 60.0 + sec);
    }
    EXPECT_GE(heard_at.size(), 2u) << err;
    for (std::size_t i = 1; i < heard_at.size(); ++i)
        EXPECT_GE(heard_at[i] - heard_at[i - 1], 5.0) << "phrase " << i << "\n" << err;

    game.reset();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    EXPECT_TRUE(d.wait_stderr("voice: stopped listening", 60s)) << d.stderr_text();
}

}  // namespace
}  // namespace vantle::testing
