// Hotkeys while a custom game is recorded: the save key through a filtering tap, the
// passthrough setting, the bookmark and mute keys, and the keys held in a clip's input
// overlay sidecar; the claims report with a real process of another program's name.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "e2e/harness.h"
#include "json/writer.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kF8 = 100, kF7 = 98, kF6 = 97, kW = 13, kV = 9;

struct HotkeyGame {
    TempDir root;
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<FakeGame> game;
    int id = 1;

    HotkeyGame() {
        const Json scenario{
            {"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
            {"windows", Json::array({Json{{"owner", "hkgame"}, {"title", "Hotkey Game"}, {"bounds", {0, 0, 1280, 720}}}})}};
        write_file(root.path() / "scenario.json", json::dump(scenario));
        Settings s = settings_default();
        s.custom_games = {CustomGame{"Hotkey Game", {"hkgame"}}};
        s.bookmark_hotkey = "F7";
        s.mic_mute_hotkey = "F6";
        s.input_overlay_enabled = true;
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(s)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        opts.env["VANTLE_SANDBOX_INPUT"] = "1";
        daemon = std::make_unique<Daemon>(opts);
    }
    Json sim(const Json& request) { return sim_control(root.path() / "sim.sock", request); }
    Json key(const char* op, int code, int repeats = 0) {
        return sim(Json{{"op", op}, {"code", code}, {"repeats", repeats}});
    }
    Json save_settings(const Json& settings) { return daemon->request(id++, "save_settings", {{"settings", settings}}); }
    // The microphone's blocks (10 ms each) the simulated machine has delivered so far.
    std::uint64_t mic_blocks() { return sim(Json{{"op", "audio.stats"}}).value("mic_blocks", std::uint64_t{0}); }
    // Waits until the microphone has delivered `blocks` more than `from` (false after a
    // generous deadline): sound of a known length, however busy the machine is.
    bool wait_mic_blocks(std::uint64_t from, std::uint64_t blocks) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (mic_blocks() < from + blocks) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }
    void start_game() {
        ASSERT_TRUE(daemon->wait_event("daemon-ready", 60s)) << daemon->stderr_text();
        ASSERT_TRUE(daemon->wait_stderr("hotkeys: listening through an event tap (keys can be kept from the game)", 60s));
        game = std::make_unique<FakeGame>(root.path() / "games", "hkgame");
        ASSERT_TRUE(daemon->wait_event("game-started", 60s)) << daemon->stderr_text();
        const Json status = wait_buffered(*daemon, id, 2);
        ASSERT_EQ(status["status"], "capturing") << json::dump(status);
    }
};

TEST(HotkeyGameEndToEnd, TheSaveKeyIsKeptFromTheGameUnlessPassthroughIsOn) {
    HotkeyGame m;
    ASSERT_NO_FATAL_FAILURE(m.start_game());
    Daemon& d = *m.daemon;

    EXPECT_EQ(m.key("key.press", kF8, 2), (Json{{"dropped", 4}, {"ok", true}, {"passed", 0}}));
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    EXPECT_EQ(clip.parent_path(), m.root.path() / "videos" / "vantle") << clip;
    const Json stats = m.sim(Json{{"op", "input.stats"}});
    EXPECT_EQ(stats["tap"], "filtering");
    ASSERT_EQ(stats["events"].size(), 4u) << stats;
    for (const auto& e : stats["events"]) EXPECT_EQ(e["passed"], false) << e;

    // With passthrough the key reaches the game and still saves. The first save took the
    // replay out of the buffer, and until a key frame has come since (a second or more on
    // a busy machine) a save is refused: wait for the buffer to fill again.
    ASSERT_TRUE(m.save_settings({{"hotkey_passthrough", true}}).value("ok", false));
    ASSERT_EQ(wait_buffered(d, m.id, 2)["status"], "capturing");
    EXPECT_EQ(m.key("key.press", kF8, 2), (Json{{"dropped", 0}, {"ok", true}, {"passed", 4}}));
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
}

TEST(HotkeyGameEndToEnd, BookmarkMuteAndTheKeysHeldReachTheClip) {
    HotkeyGame m;
    ASSERT_NO_FATAL_FAILURE(m.start_game());
    Daemon& d = *m.daemon;

    // The simulated microphone runs at 44.1 kHz, too slow for noise suppression.
    ASSERT_TRUE(m.save_settings({{"microphone_noise_suppression", true}}).value("ok", false));
    const auto warning = d.wait_event("audio-warning", 30s);
    ASSERT_TRUE(warning) << d.stderr_text();
    EXPECT_NE((*warning)["payload"].get<std::string>().find("44.1 kHz"), std::string::npos) << *warning;

    // Two mute presses (apart by more than the repeat guard).
    m.key("key.press", kF6);
    auto muted = d.wait_event("mic-mute-changed", 30s);
    ASSERT_TRUE(muted);
    EXPECT_EQ((*muted)["payload"], (Json{{"mic_on", true}, {"muted", true}}));
    std::this_thread::sleep_for(400ms);
    m.key("key.press", kF6);
    muted = d.wait_event("mic-mute-changed", 30s);
    ASSERT_TRUE(muted);
    EXPECT_EQ((*muted)["payload"], (Json{{"mic_on", true}, {"muted", false}}));

    // W and the left stick right held for a while, then a mark, then the save.
    const Json pad = m.sim(Json{{"op", "pad.attach"}});
    ASSERT_EQ(pad["ok"], true) << pad;
    m.key("key.down", kW);
    m.sim(Json{{"op", "pad.axis"}, {"pad", pad["pad"]}, {"axis", "leftx"}, {"value", 1.0}});
    std::this_thread::sleep_for(1s);  // held over several frames
    m.key("key.up", kW);
    m.sim(Json{{"op", "pad.axis"}, {"pad", pad["pad"]}, {"axis", "leftx"}, {"value", 0.0}});
    m.key("key.press", kF7);
    const auto marked = d.wait_event("moment-marked", 30s);
    ASSERT_TRUE(marked) << d.stderr_text();
    EXPECT_EQ((*marked)["payload"], 1);
    EXPECT_TRUE(d.wait_event("overlay-show", 30s));
    // The clip ends at its last picture: wait for pictures taken after the keys went up,
    // however far behind a busy machine's capture runs.
    EXPECT_TRUE(wait_buffered_more(d, m.id, 2));
    EXPECT_EQ(d.request(m.id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    fs::path marks = clip, inputs = clip;
    marks.replace_extension("marks.json");
    inputs.replace_extension("inputs.json");
    EXPECT_TRUE(fs::exists(marks)) << marks << "\n" << d.stderr_text();
    ASSERT_TRUE(fs::exists(inputs)) << inputs;
    const Json sidecar = Json::parse(read_file(inputs));
    EXPECT_EQ(sidecar["v"], 2);
    bool held = false;
    for (const auto& s : sidecar["keys"])
        held = held || (s["k"] == Json::array({22}) && s.value("a", Json()) == Json::array({100, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(held) << sidecar;
    EXPECT_EQ(sidecar["keys"].back()["k"], Json::array()) << sidecar;
    EXPECT_EQ(d.request(m.id++, "get_clip_inputs", {{"path", clip.string()}})["data"], sidecar);
}

// The stretches of a sound track where it is heard, in 10 ms steps: (start, end) in
// seconds from the track's start.
std::vector<std::pair<double, double>> heard_stretches(const std::vector<std::int16_t>& s) {
    constexpr std::size_t kStep = 480;
    std::vector<std::pair<double, double>> out;
    bool in = false;
    for (std::size_t at = 0; at + kStep <= s.size(); at += kStep) {
        const bool loud = rms(s, at, at + kStep) > 1000;  // the microphone's tone is near 5800
        const double t = static_cast<double>(at) / 48000;
        if (loud && !in) out.emplace_back(t, t);
        if (loud) out.back().second = t + static_cast<double>(kStep) / 48000;
        in = loud;
    }
    return out;
}

// Named with the sound tests: it reads the timing of the microphone's sound.
TEST(SoundEndToEnd, PushToTalkOpensTheMicrophoneOnlyWhileItsKeyIsHeld) {
    HotkeyGame m;
    ASSERT_TRUE(m.save_settings({{"push_to_talk_enabled", true}, {"push_to_talk_key", "V"}}).value("ok", false));
    const auto game_starting = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(m.start_game());
    Daemon& d = *m.daemon;
    // A second and a half of the microphone's silence before V.
    ASSERT_TRUE(m.wait_mic_blocks(0, 150)) << d.stderr_text();

    // V held for about a second; the key's time is bounded by when the two requests
    // were made and answered (each answer comes once the tap has seen the event).
    using Clock = std::chrono::steady_clock;
    const auto down_sent = Clock::now();
    EXPECT_EQ(m.key("key.down", kV), (Json{{"dropped", 0}, {"ok", true}, {"passed", 1}})) << "the key reaches the game";
    const auto down_seen = Clock::now();
    std::this_thread::sleep_for(1s);
    const auto up_sent = Clock::now();
    EXPECT_EQ(m.key("key.up", kV), (Json{{"dropped", 0}, {"ok", true}, {"passed", 1}}));
    const auto up_seen = Clock::now();
    ASSERT_TRUE(m.wait_mic_blocks(m.mic_blocks(), 150)) << d.stderr_text();
    // The clip's sound ends where its pictures end, and a busy machine's encoder may be
    // seconds behind the sound: the save waits until the buffered pictures reach well past
    // V's tail. They began after the game started, so pictures of as long as the time
    // from then to that moment hold it.
    const auto needed = std::chrono::duration<double>(up_seen - game_starting).count() + 0.2 + 0.5;
    const auto buffered = static_cast<std::uint64_t>(std::ceil(needed + 0.5));
    const Json status = wait_buffered(d, m.id, buffered);
    ASSERT_GE(status.value("buffered_seconds", std::uint64_t{0}), buffered) << json::dump(status);

    EXPECT_EQ(d.request(m.id++, "save")["data"], Json::parse(R"({"queued":true})"));
    const auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    const fs::path clip = (*saved)["payload"].get<std::string>();
    const auto probe = ffprobe(clip);
    ASSERT_TRUE(probe) << clip;
    int mic = -1, index = 0;
    for (const auto& s : (*probe)["streams"]) {
        if (s["codec_type"] != "audio") continue;
        if (s["tags"].value("handler_name", std::string()) == "Microphone") mic = index;
        ++index;
    }
    ASSERT_GE(mic, 0) << json::dump(*probe);

    // One heard stretch with silence on both sides, as long as V was held plus the
    // 200 ms tail (the bounds widened by a few of the devices' 10 ms blocks; without the
    // tail the stretch falls short of the lower one). The upper bound allows ten blocks:
    // the gate judges a block by the key's state when the block reaches it, and on a
    // busy machine blocks wait in the device's queue while the key changes.
    const auto track = decode_sound_track(clip, mic);
    const auto heard = heard_stretches(track);
    ASSERT_EQ(heard.size(), 1u) << ::testing::PrintToString(heard) << "\n" << d.stderr_text();
    const double held_at_least = std::chrono::duration<double>(up_sent - down_seen).count();
    const double held_at_most = std::chrono::duration<double>(up_seen - down_sent).count();
    const double length = heard[0].second - heard[0].first;
    EXPECT_GT(heard[0].first, 0.5) << "the microphone was heard before V";
    EXPECT_LT(heard[0].second, static_cast<double>(track.size()) / 48000 - 0.5) << "still heard long after V";
    EXPECT_GE(length, held_at_least + 0.15);
    EXPECT_LE(length, held_at_most + 0.2 + 0.1 + 0.1);
}

TEST(HotkeyGameEndToEnd, GamepadButtonsAreCapturedAndSaveClips) {
    HotkeyGame m;
    ASSERT_TRUE(m.save_settings({{"hotkey", "GamepadRB"}}).value("ok", false));
    ASSERT_NO_FATAL_FAILURE(m.start_game());
    Daemon& d = *m.daemon;
    ASSERT_TRUE(d.wait_stderr("gamepad: listening (", 60s)) << d.stderr_text();
    EXPECT_NE(read_file(std::filesystem::path("/proc") / std::to_string(d.pid()) / "maps").find("libSDL2"),
              std::string::npos)
        << "the gamepad library is loaded when a gamepad is first listened to";
    const Json pad = m.sim(Json{{"op", "pad.attach"}});
    auto button = [&](const char* name, bool down) {
        m.sim(Json{{"op", "pad.button"}, {"pad", pad["pad"]}, {"button", name}, {"down", down}});
    };
    EXPECT_EQ(d.request(m.id++, "arm_gamepad_capture")["data"], (Json{{"armed", true}}));
    button("guide", true);
    button("guide", false);
    button("a", true);
    button("a", false);
    const auto captured = d.wait_event("gamepad-captured", 30s);
    ASSERT_TRUE(captured) << d.stderr_text();
    EXPECT_EQ((*captured)["payload"], "GamepadA");

    button("rightshoulder", true);
    button("rightshoulder", false);
    ASSERT_TRUE(d.wait_event("clip-saving", 60s)) << d.stderr_text();
    ASSERT_TRUE(d.wait_event("clip-saved", 120s)) << d.stderr_text();
    EXPECT_FALSE(d.wait_event("gamepad-captured", 1s)) << "the guide button is never captured";
}

TEST(HotkeyGameEndToEnd, ClaimsNameOnlyProgramsThatRun) {
    TempDir root;
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    EXPECT_EQ(d.request(1, "hotkey_claims", {{"hotkey", "Alt + Z"}})["data"], Json::array());
    {
        FakeGame overlay(root.path(), "NVIDIA Overlay.exe");
        EXPECT_EQ(d.request(2, "hotkey_claims", {{"hotkey", "Alt + Z"}})["data"], Json::array({"the NVIDIA overlay"}));
    }
    FakeGame radeon(root.path(), "cnext.exe");
    EXPECT_EQ(d.request(3, "hotkey_claims", {{"hotkey", "cmd+shift+s"}})["data"], Json::array({"AMD Radeon Software"}));
}

}  // namespace
}  // namespace vantle::testing
