// The sounds of a game session through the running daemon: with `sound_game_session` on,
// a custom game's start and stop play their cues, and a save plays the chosen chime, each
// recorded by the simulated machine's default output.
#include <gtest/gtest.h>

#include <thread>

#include "audio/chime_synth.h"
#include "e2e/chime_fixture.h"
#include "e2e/harness.h"
#include "json/writer.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(GameChimeE2E, AGameSessionPlaysItsCuesAndASaveItsChime) {
    TempDir root;
    const Json scenario{
        {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
        {"windows", Json::array({Json{{"owner", "chimegame"}, {"title", "Chime Game"}, {"bounds", {0, 0, 1280, 720}}}})},
        {"outputs", Json::array({Json{{"name", "Sim Speakers"}, {"rate", 48000}, {"channels", 2}}})}};
    write_file(root.path() / "scenario.json", json::dump(scenario));
    Settings settings;
    settings.custom_games = {CustomGame{"Chime Game", {"chimegame"}}};
    settings.output_dir = (root.path() / "clips").string();
    settings.sound_game_session = true;
    settings.chime_preset = ChimePreset::Coin;
    write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
    Daemon::Options opts;
    opts.root = root.path();
    opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
    opts.env["VANTLE_SANDBOX_SOUND"] = "1";
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s)) << d.stderr_text();
    const auto sounds = audio::render_chime_sounds(48000, 2);
    auto clear = [&] {
        sim_control(root.path() / "sim.sock", Json{{"op", "audio.output_record"}, {"name", "Sim Speakers"}, {"clear", true}});
    };
    auto expect_heard = [&](const std::vector<float>& sound, const char* what) {
        expect_same_sound(output_recording_of(root.path(), "Sim Speakers", trimmed(sound).size()), sound, 1.0f, what);
        clear();
    };

    auto game = std::make_unique<FakeGame>(root.path() / "games", "chimegame");
    ASSERT_TRUE(d.wait_event("game-started", 60s)) << d.stderr_text();
    expect_heard(*sounds.cues[2], "game_start");

    // A save once pictures are buffered plays the chosen chime.
    int id = 1;
    wait_buffered(d, id, 1);
    EXPECT_EQ(d.request(id++, "save")["data"], Json::parse(R"({"queued":true})"));
    expect_heard(*sounds.presets[2], "coin");
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();

    game.reset();
    ASSERT_TRUE(d.wait_event("game-stopped", 60s)) << d.stderr_text();
    expect_heard(*sounds.cues[3], "game_stop");
}

}  // namespace
}  // namespace vantle::testing
