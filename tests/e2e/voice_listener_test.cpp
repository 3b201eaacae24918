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
    std::size_t heard = 0;
    for (std::size_t at = err.find("voice: heard the phrase, saving"); at != std::string::npos;
         at = err.find("voice: heard the phrase, saving", at + 1))
        ++heard;
    EXPECT_GE(heard, 2u);
    EXPECT_LE(heard, 4u) << err;

    game.reset();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    EXPECT_TRUE(d.wait_stderr("voice: stopped listening", 60s)) << d.stderr_text();
}

}  // namespace
}  // namespace vantle::testing
