// The chime commands in process: cue names, the preview refusals, and importing a sound
// through the encoder program into `chime.wav` with every refusal leaving the previous
// file as it was.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "audio/chime.h"
#include "audio/commands.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"

namespace vantle::audio {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Used in two roles: it makes the source files for the tests and is the converter handed to the
// import.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

TEST(ChimeCommands, CueNamesMatchExactly) {
    // 255 is the answer for no match. A different case, a trailing space and the empty text all
    // miss, since nothing is trimmed or folded.
    const std::pair<const char*, std::uint8_t> cases[] = {
        {"auto_clip", 0}, {"disk_full", 1},   {"game_start", 2}, {"game_stop", 3},
        {"Game_stop", 255}, {"game_stop ", 255}, {"", 255},       {"custom", 255},
    };
    for (const auto& [name, cue] : cases) EXPECT_EQ(parse_cue_name(name), cue) << name;
}

TEST(ChimeCommands, AnUnknownCueIsRefusedWithItsName) {
    CommandContext ctx;
    // A missing "cue" and one that isn't text both count as an empty name, which is why the
    // message then ends after the colon and space.
    const std::pair<Json, const char*> cases[] = {
        {Json{{"cue", "Game_stop"}}, "unknown sound: Game_stop"},
        {Json::object(), "unknown sound: "},
        {Json{{"cue", 3}}, "unknown sound: "},
    };
    for (const auto& [request, error] : cases) {
        auto r = cmd_preview_cue(request, ctx);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), error);
    }
}

// Points the config folder into a temporary one, so that imports and removals work on a
// `chime.wav` that belongs to the test.
class ImportChimeTest : public ::testing::Test {
protected:
    vantle::testing::TempDir root;
    fs::path chime;

    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        // Comes after the variable is changed, here and in TearDown, so that the next lookup of
        // the folder sees the new setting.
        config_dir_testing::reset_for_tests();
        chime = *custom_chime_path();
        // The tests overwrite and delete this path. A fatal failure here keeps the test body from
        // running against a file outside the temporary folder.
        ASSERT_EQ(chime, root.path() / "config" / "vantle" / "chime.wav");
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }

    // A WAV of a 1 kHz sine made by the encoder program.
    fs::path sine(const std::string& name, const std::string& seconds, int rate, int channels) {
        // The name is used as given, which lets a test ask for one with spaces or a colon.
        const fs::path p = root.path() / name;
        EXPECT_TRUE(vantle::testing::run_program({kFfmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                                  "lavfi", "-i", "sine=frequency=1000:sample_rate=" + std::to_string(rate),
                                                  "-t", seconds, "-ac", std::to_string(channels), p.string()}));
        return p;
    }
};

TEST_F(ImportChimeTest, StoresTheFirstThreeSecondsAs48kMono16Bit) {
    // Five seconds of 44.1 kHz stereo, so the length, the rate and the channel count all have to
    // change on the way in.
    const auto source = sine("five seconds.wav", "5", 44100, 2);
    auto stored = handle_import_chime(source.string(), kFfmpeg);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(*stored, chime);
    // The interim file beside the chime must not be left behind after a success either.
    EXPECT_FALSE(fs::exists(root.path() / "config" / "vantle" / "chime.new.wav"));
    const std::string bytes = vantle::testing::read_file(chime);
    auto mono = decode_custom_chime(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 48000, 1);
    ASSERT_TRUE(mono);
    // 3 × 48000 = 144000 samples; the remaining two seconds of the source are cut.
    EXPECT_EQ(mono->size(), 3u * 48000u);
}

TEST_F(ImportChimeTest, EveryRefusalKeepsThePreviousChime) {
    fs::create_directories(chime.parent_path());
    // Plain text is enough, as only the bytes are compared: any write to the file would show.
    vantle::testing::write_file(chime, "the previous chime");
    const fs::path folder = root.path() / "a folder";
    fs::create_directories(folder);
    const fs::path large = root.path() / "large.wav";
    { std::ofstream(large).put('x'); }
    // Grows the one-byte file to 67108865 bytes, one more than 64 MB, without writing that much
    // data.
    fs::resize_file(large, 64ull * 1024 * 1024 + 1);
    // 0.003 s at 48 kHz is only 144 samples. The file is a proper WAV, yet it is refused like one
    // without sound.
    const fs::path blip = sine("blip.wav", "0.003", 48000, 1);
    const fs::path not_sound = root.path() / "notes.txt";
    vantle::testing::write_file(not_sound, "no sound in here");

    struct Case {
        fs::path source;
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {folder, kFfmpeg, "That path is not a file."},
        {root.path() / "missing.wav", kFfmpeg, "That file no longer exists."},
        {"", kFfmpeg, "That file no longer exists."},
        {large, kFfmpeg, "That file is too large (64 MB max)."},
        {blip, kFfmpeg, "Vantle couldn't read any sound from that file."},
        {not_sound, kFfmpeg, "Vantle couldn't read any sound from that file."},
    };
    for (const auto& c : cases) {
        auto r = handle_import_chime(c.source.string(), c.program);
        ASSERT_FALSE(r.ok()) << c.source;
        EXPECT_EQ(r.error(), c.error) << c.source;
        // Checked after every case, so a failure names the source that damaged the file.
        EXPECT_EQ(vantle::testing::read_file(chime), "the previous chime") << c.source;
        EXPECT_FALSE(fs::exists(root.path() / "config" / "vantle" / "chime.new.wav")) << c.source;
    }
    // The blip would be refused for its content too; the different message shows that the failure
    // to start the program is what gets reported.
    auto r = handle_import_chime(blip.string(), (root.path() / "no-such-program").string());
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, because the reason that follows comes from the system.
    EXPECT_EQ(r.error().rfind("Couldn't start the converter: ", 0), 0u) << r.error();
}

TEST_F(ImportChimeTest, ANameThatLooksLikeAProtocolIsReadAsAFile) {
    // Relative to the working folder, "concat:x.wav" would name a protocol; the import
    // hands the program the absolute path behind `file:`.
    const auto source = sine("concat:x.wav", "1", 48000, 1);
    // The working folder belongs to the whole process. It is put back before the assertion, so
    // that a failure can't leave later tests inside a temporary folder that gets removed.
    const fs::path cwd = fs::current_path();
    fs::current_path(root.path());
    auto stored = handle_import_chime("concat:x.wav", kFfmpeg);
    fs::current_path(cwd);
    ASSERT_TRUE(stored.ok()) << stored.error();
}

TEST_F(ImportChimeTest, ClearingRemovesTheChimeAndAnswersNullEvenWithoutOne) {
    CommandContext ctx;
    fs::create_directories(chime.parent_path());
    vantle::testing::write_file(chime, "x");
    // The second round finds no file and must answer just as the first did.
    for (int i = 0; i < 2; ++i) {
        auto r = cmd_clear_chime(Json::object(), ctx);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->is_null());
        EXPECT_FALSE(fs::exists(chime));
    }
}

}  // namespace
}  // namespace vantle::audio
