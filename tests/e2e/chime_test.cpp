// The chime and cue sounds through the running daemon: what the simulated machine's
// default output records for each preview, the output opened at start-up and reopened
// when the default changes, the test recorder's silence without VANTLE_SANDBOX_SOUND,
// and a custom chime imported from a video file by the encoder program.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "audio/chime.h"
#include "audio/chime_synth.h"
#include "e2e/chime_fixture.h"
#include "e2e/harness.h"
#include "json/writer.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// The folder is declared before the daemon, so the daemon is destroyed first and never runs
// without its files. Tests talk to two sides: sim() changes or reads the machine, request() sends
// a command to the daemon.
struct ChimeMachine {
    TempDir root;
    std::unique_ptr<Daemon> daemon;
    int id = 1;

    // `outputs`: the scenario's output list; the daemon runs with the test recorder's
    // sound switched on unless `sound` is false.
    explicit ChimeMachine(Json outputs, bool sound = true, std::uint32_t volume = 100) {
        // The scenario and the settings must both be on disk before the daemon is created at the
        // end of the constructor, since it gets its outputs and its volume from them.
        write_file(root.path() / "scenario.json", json::dump(Json{{"outputs", std::move(outputs)}}));
        Settings settings;
        settings.sound_volume = volume;
        write_file(root.path() / "config" / "vantle" / "settings.json", json::dump(*settings_to_value(settings)));
        Daemon::Options opts;
        opts.root = root.path();
        opts.env["VANTLE_SIM_WORLD"] = (root.path() / "scenario.json").string();
        if (sound) opts.env["VANTLE_SANDBOX_SOUND"] = "1";
        daemon = std::make_unique<Daemon>(opts);
    }

    Json sim(const Json& request) { return sim_control(root.path() / "sim.sock", request); }
    Json request(const std::string& cmd, Json args = Json::object()) { return daemon->request(id++, cmd, args); }

    std::vector<float> recorded(const std::string& output) { return output_recorded(root.path(), output); }
    // The record keeps growing from sound to sound, so it has to be emptied before a test can
    // compare the next sound on its own.
    void clear(const std::string& output) { sim(Json{{"op", "audio.output_record"}, {"name", output}, {"clear", true}}); }
    std::vector<float> recording_of(const std::string& output, std::size_t samples) {
        return output_recording_of(root.path(), output, samples);
    }

    // The output played exactly `sound` × gain (see expect_same_sound).
    void expect_played(const std::string& output, const std::vector<float>& sound, float gain) {
        // Waits for the length without the silent tail, because blocks of pure silence are not
        // recorded and the full length might never be reached.
        expect_same_sound(recording_of(output, trimmed(sound).size()), sound, gain, output);
    }
};

Json speakers(std::uint32_t rate, std::uint16_t channels, const char* name = "Sim Speakers") {
    return Json{{"name", name}, {"rate", rate}, {"channels", channels}, {"format", "f32"}};
}

Json played() { return Json{{"data", Json{{"played", true}}}, {"ok", true}}; }
// Takes the reply by value and drops its id, so that replies to different requests can be compared
// with the same object.
Json without_id(Json reply) {
    reply.erase("id");
    return reply;
}

TEST(ChimeE2E, APreviewPlaysThePresetRenderedForTheDefaultOutput) {
    // A volume of 70 must scale the samples by 0.7. The samples are compared for equality, so the
    // test's own render has to match the daemon's exactly.
    ChimeMachine m(Json::array({speakers(48000, 2)}), true, 70);
    ASSERT_TRUE(m.daemon->wait_stderr("chime: output stream ready"));
    const Json reply = m.daemon->request(1, "preview_chime", Json{{"preset", "laser"}});
    EXPECT_EQ(json::dump(reply), R"({"data":{"played":true},"id":1,"ok":true})");
    m.expect_played("Sim Speakers", *audio::render_chime_sounds(48000, 2).presets[11], 0.7f);

    // A second preview while the first still plays adds nothing.
    m.clear("Sim Speakers");
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "glass"}})), played());
    // The reply says "played" here too, although the sound is not started again. The recording
    // tells the difference: it holds one glass chime and not two.
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "glass"}})), played());
    m.expect_played("Sim Speakers", *audio::render_chime_sounds(48000, 2).presets[6], 0.7f);
}

TEST(ChimeE2E, AMonoOutputAt44kGetsItsOwnRender) {
    // The preset has to be rendered for the rate and channel count of this device. A 48 kHz stereo
    // render would differ in length and fail the comparison.
    ChimeMachine m(Json::array({speakers(44100, 1)}));
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "laser"}})), played());
    m.expect_played("Sim Speakers", *audio::render_chime_sounds(44100, 1).presets[11], 1.0f);
}

TEST(ChimeE2E, UnknownPresetsPlayTheDefaultAndUnknownCuesAreRefused) {
    ChimeMachine m(Json::array({speakers(48000, 2)}));
    const auto sounds = audio::render_chime_sounds(48000, 2);
    // A name in the wrong case, a value that is not a string and a missing argument all lead to
    // the first preset instead of an error.
    for (const Json& args : {Json{{"preset", "LASER"}}, Json{{"preset", 11}}, Json::object()}) {
        m.clear("Sim Speakers");
        EXPECT_EQ(without_id(m.request("preview_chime", args)), played()) << args;
        m.expect_played("Sim Speakers", *sounds.presets[0], 1.0f);
    }
    m.clear("Sim Speakers");
    EXPECT_EQ(without_id(m.request("preview_cue", Json{{"cue", "game_stop"}})), played());
    m.expect_played("Sim Speakers", *sounds.cues[3], 1.0f);

    // Cues are stricter than presets: a name in the wrong case is refused, and a missing one is
    // reported as an empty name.
    EXPECT_EQ(m.daemon->request(7, "preview_cue", Json{{"cue", "Game_stop"}}),
              (Json{{"error", "unknown sound: Game_stop"}, {"id", 7}, {"ok", false}}));
    EXPECT_EQ(m.daemon->request(8, "preview_cue"), (Json{{"error", "unknown sound: "}, {"id", 8}, {"ok", false}}));
}

TEST(ChimeE2E, TheTestRecorderIsSilentWithoutTheSoundSwitch) {
    ChimeMachine m(Json::array({speakers(48000, 2)}), false);
    ASSERT_TRUE(m.daemon->wait_stderr("chime: output stream ready"));
    // The replies are the same as with sound on, so a caller cannot tell from them that nothing
    // was heard.
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "laser"}})), played());
    EXPECT_EQ(without_id(m.request("preview_cue", Json{{"cue", "disk_full"}})), played());
    // With zero samples to wait for, the polling ends at once and the fixed extra second is what
    // gives an unwanted sound time to appear.
    EXPECT_TRUE(m.recording_of("Sim Speakers", 0).empty());
}

TEST(ChimeE2E, TheOutputFollowsTheDefaultDevice) {
    // The machine starts without any output, so opening one at start-up fails and is left to the
    // next sound.
    ChimeMachine m(Json::array());
    ASSERT_TRUE(m.daemon->wait_stderr("chime: no output stream yet; the next sound will try again"));
    ASSERT_EQ(m.sim(Json{{"op", "audio.output"}, {"name", "Sim Speakers"}, {"rate", 48000}, {"channels", 2}})["ok"],
              true);
    // Adding the device is not enough to open it. This cue triggers the opening, and it must be
    // heard in full on the stream opened for it.
    EXPECT_EQ(without_id(m.request("preview_cue", Json{{"cue", "game_start"}})), played());
    ASSERT_TRUE(m.daemon->wait_stderr("chime: opened an output stream"));
    m.expect_played("Sim Speakers", *audio::render_chime_sounds(48000, 2).cues[2], 1.0f);

    // Rate and channel count differ from the speakers, so the final comparison also shows that the
    // sounds were rendered anew for the new device.
    Json headset = speakers(44100, 1, "USB Headset");
    headset["op"] = "audio.output";
    ASSERT_EQ(m.sim(headset)["ok"], true);
    // Adding the headset and making it the default are separate steps. The stream is reopened
    // after the second one.
    ASSERT_EQ(m.sim(Json{{"op", "audio.output_changed"}, {"name", "USB Headset"}})["ok"], true);
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "laser"}})), played());
    ASSERT_TRUE(m.daemon->wait_stderr("chime: reopened the output stream"));
    m.expect_played("USB Headset", *audio::render_chime_sounds(44100, 1).presets[11], 1.0f);
}

TEST(ChimeE2E, AnImportedChimePlaysAsCustomUntilCleared) {
    ChimeMachine m(Json::array({speakers(44100, 2)}), true, 50);
    // A video with five seconds of 44.1 kHz stereo sound.
    const fs::path clip = m.root.path() / "with sound.mp4";
    // The test depends on ffmpeg with its H.264 and AAC encoders at this path. The sound is made
    // longer than the import keeps, so that the cut can be checked.
    ASSERT_TRUE(run_program({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
                             "-i", "testsrc2=size=160x120:rate=10:duration=5", "-f", "lavfi", "-i",
                             "sine=frequency=660:sample_rate=44100:duration=5", "-ac", "2", "-c:v", "libx264",
                             "-c:a", "aac", "-shortest", clip.string()}));
    const fs::path chime = m.daemon->config_dir() / "chime.wav";
    EXPECT_EQ(m.request("import_chime", Json{{"localPath", clip.string()}})["data"], chime.string());
    // The import must not leave its intermediate file next to the finished chime.
    ASSERT_FALSE(fs::exists(m.daemon->config_dir() / "chime.new.wav"));
    const std::string wav = read_file(chime);
    // The span points into the string, so the string has to stay alive and unchanged until the
    // last decode below.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(wav.data()), wav.size());
    auto stored = audio::decode_custom_chime(bytes, 48000, 1);
    ASSERT_TRUE(stored);
    // Five seconds come in and three are kept: 3 × 48000 = 144000 samples when decoded to one
    // channel.
    EXPECT_EQ(stored->size(), 3u * 48000u);

    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "custom"}})), played());
    // Decoded a second time, now for the device's own rate and channels, because this is the form
    // that the output receives.
    const auto expected = *audio::decode_custom_chime(bytes, 44100, 2);
    m.expect_played("Sim Speakers", expected, 0.5f);
    float peak = 0;
    for (float v : m.recorded("Sim Speakers")) peak = std::max(peak, std::fabs(v));
    // The volume of 50 halves the samples, so a heard peak of 0.3 means that the imported chime
    // has a peak of 0.6.
    EXPECT_NEAR(peak, 0.3f, 1e-6);

    EXPECT_EQ(without_id(m.request("clear_chime")), (Json{{"data", nullptr}, {"ok", true}}));
    EXPECT_FALSE(fs::exists(chime));
    m.clear("Sim Speakers");
    // "custom" without a stored chime is not an error: the first preset plays in its place, still
    // at half volume.
    EXPECT_EQ(without_id(m.request("preview_chime", Json{{"preset", "custom"}})), played());
    m.expect_played("Sim Speakers", *audio::render_chime_sounds(44100, 2).presets[0], 0.5f);
}

}  // namespace
}  // namespace vantle::testing
