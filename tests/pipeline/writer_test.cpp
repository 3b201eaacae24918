// The clip writer: temporary names, the encoder program's repackaging and its failures.
#include "pipeline/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "buffer/replay_buffer.h"
#include "buffer/sandbox_feed.h"
#include "core/state.h"
#include "e2e/harness.h"
#include "core/log.h"
#include "pipeline/media_fixture.h"
#include "mp4/probes.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

struct Clip {
    std::vector<BufferedFrame> frames;
    Bytes sps, pps;
};

// Built on first use and shared by the tests. If feeding the stream fails the clip stays empty,
// which the first test checks before it uses the frames.
const Clip& fixture_clip() {
    static const Clip clip = [] {
        Clip c;
        auto state = std::make_shared<SharedState>(settings_default());
        if (!feed_annexb_stream(*state, testing::h264_fixture(4), "Game", 30, 320, 240).ok()) return c;
        auto st = lock_or_recover(*state);
        c.frames = st->buffer->copy_from(0);
        c.sps = *st->buffer->sps();
        c.pps = *st->buffer->pps();
        return c;
    }();
    return clip;
}

// Fills a request with its own copy of the fixture's frame list, so a test can move it into the
// writer or empty it without touching the shared clip. It has no sound unless the test adds some.
ClipWriteRequest request(const fs::path& folder, const std::string& encoder) {
    ClipWriteRequest r;
    r.frames = fixture_clip().frames;
    r.sps = fixture_clip().sps;
    r.pps = fixture_clip().pps;
    r.encoder_path = encoder;
    r.clip_folder = folder;
    r.stem = "Fake Game 2026.01.02 - 03.04.05";
    r.final_path = folder / (r.stem + ".mp4");
    r.game = "Fake Game";
    r.fps = 30;
    r.width = 320;
    r.height = 240;
    return r;
}

// Lists the outermost MP4 boxes in file order, which shows whether the index (moov) comes before
// or after the media data (mdat).
std::vector<std::string> top_types(const fs::path& file) {
    std::vector<std::string> t;
    for (const auto& b : testing::read_boxes(file)) t.push_back(b.type);
    return t;
}

// Sorted because a directory listing comes in no fixed order. Subfolders are listed by name but
// not entered.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(folder)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
}

TEST(ClipWriter, RepackagesWithTheGameAndTheIndexInFront) {
    ASSERT_FALSE(fixture_clip().frames.empty());
    testing::TempDir dir;
    auto req = request(dir.path(), "/usr/bin/ffmpeg");
    // The path is copied out first because the request is moved into the writer on the next line.
    const fs::path final_path = req.final_path;
    auto r = clip_save_from_long_buffer(std::move(req));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(r.warning);
    // The final name must be alone in the folder, so a temporary file left by the repackaging
    // would fail here.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{final_path.filename().string()}));
    const auto types = top_types(final_path);
    const auto moov = std::find(types.begin(), types.end(), "moov");
    const auto mdat = std::find(types.begin(), types.end(), "mdat");
    ASSERT_NE(moov, types.end());
    EXPECT_LT(moov, mdat);
    auto probe = testing::ffprobe(final_path);
    ASSERT_TRUE(probe);
    // The game's name travels inside the file, in the description tag behind the prefix
    // "vantle_game:".
    EXPECT_EQ((*probe)["format"]["tags"]["description"], "vantle_game:Fake Game");
    EXPECT_EQ((*probe)["streams"].size(), 1u);
}

TEST(ClipWriter, WithoutTheEncoderProgramTheVideoIsRenamedIntoPlace) {
    testing::TempDir dir;
    // No path at all, a path where nothing exists and a bare name that is no program must all lead
    // to the same result.
    for (const std::string encoder : {"", "/nonexistent/ffmpeg", "VantleEncoder.exe-not-bundled"}) {
        SCOPED_TRACE(encoder);
        auto req = request(dir.path(), encoder);
        const fs::path final_path = req.final_path;
        auto r = clip_save_from_long_buffer(std::move(req));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{final_path.filename().string()}));
        // This is the order of the writer's own output, with the index last, so nothing has
        // rewritten the file.
        EXPECT_EQ(top_types(final_path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
        // Each round uses the same final name, so the clip is removed before the next one.
        fs::remove(final_path);
    }
}

TEST(ClipWriter, AFailedRepackageKeepsTheClipWithItsIndexAtTheEnd) {
    testing::TempDir dir;
    // The fake program lives outside the clips folder, so the listing of that folder shows only
    // what the writer left.
    const fs::path fake = dir.path() / "bin" / "ffmpeg";
    testing::write_file(fake, "#!/bin/sh\necho 'Unrecognized option' >&2\nexit 1\n");
    ::chmod(fake.c_str(), 0755);
    const fs::path clips = dir.path() / "clips";
    fs::create_directories(clips);
    auto req = request(clips, fake.string());
    const fs::path final_path = req.final_path;
    auto r = clip_save_from_long_buffer(std::move(req));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(names_in(clips), (std::vector<std::string>{final_path.filename().string()}));
    EXPECT_EQ(top_types(final_path).back(), "moov");

    // Called directly, the remux shows the error that the saved clip does not: what the program
    // printed, after "ffmpeg: ".
    EXPECT_EQ(faststart_remux(fake.string(), final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg: Unrecognized option");
    testing::write_file(fake, "#!/bin/sh\nexit 3\n");
    // A program that fails without printing anything is described by its exit status.
    EXPECT_EQ(faststart_remux(fake.string(), final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg failed (exit status: 3)");
    EXPECT_EQ(faststart_remux("/nonexistent/ffmpeg", final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg not found");
    // FFmpeg exits 0 after it failed to write the file's end.
    testing::write_file(fake, "#!/bin/sh\necho 'Error writing trailer of x.mp4: No space left on device' >&2\nexit 0\n");
    EXPECT_EQ(faststart_remux(fake.string(), final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg: Error writing trailer of x.mp4: No space left on device");
}

// The encoder program's exit status is not the clip's: a program that exits 0 but leaves
// no whole clip (FFmpeg on a full drive writes no index and says so only on standard
// error) is taken as failed. The writer then writes the clip itself; with sound the clip
// is kept without it, saying why.
TEST(ClipWriter, AProgramThatLeavesNoWholeClipIsNotTrusted) {
    testing::TempDir dir;
    const fs::path clips = dir.path() / "clips";
    fs::create_directories(clips);
    const Clip& clip = fixture_clip();
    const fs::path second = dir.path() / "second.mp4";
    // The first 30 frames at 30 a second make a complete, playable file of 1.0 s, so only its
    // length gives it away. The third case below expects that figure in its reason.
    ASSERT_TRUE(mp4_write_frames(std::span(clip.frames).first(30), clip.sps, clip.pps, 30, 320, 240, second).ok());
    const fs::path fake = dir.path() / "bin" / "ffmpeg";
    struct Case {
        const char* what;
        // A piece of shell script that writes the program's output file; $out is set by the script
        // around it.
        std::string leaves;
        // Only part of the warning, looked for inside the whole text.
        const char* reason;
    };
    const Case cases[] = {
        {"a file without its end, with FFmpeg's report",
         "printf ftyp > \"$out\"; echo \"Error writing trailer of $out: No space left on device\" >&2",
         "(the drive is full)"},
        {"a file without an index", "printf ftyp > \"$out\"", "(the clip came out unreadable)"},
        {"a second of the clip", "cp '" + second.string() + "' \"$out\"", "(the clip came out with 1.0 s of its"},
    };
    for (const Case& c : cases) {
        // It reads all the frames it is handed, then leaves its file and exits 0.
        testing::write_file(fake, "#!/bin/sh\ncase \"$*\" in *pipe:0*) cat > /dev/null;; esac\nfor out; do :; done\n" +
                                      c.leaves + "\nexit 0\n");
        ::chmod(fake.c_str(), 0755);
        for (const bool sound : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (sound ? ", with sound" : ""));
            auto req = request(clips, fake.string());
            req.length_ms = 4000;
            if (sound) {
                audio::AudioChunk tone;
                // 48000 * 4 samples in one channel at 48000 a second last 4 s, the same as
                // length_ms.
                tone.samples.assign(48000 * 4, 1000);
                req.audio = std::make_shared<ClipAudio>(ClipAudio{ClipAudioSource{48000, 1, {tone}}, {}, {}});
            }
            const fs::path final_path = req.final_path;
            auto r = clip_save_from_long_buffer(std::move(req));
            // Losing the sound does not make the save fail: ok stays true and the loss is told in
            // the warning.
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(names_in(clips), (std::vector<std::string>{final_path.filename().string()}));
            const auto secs = mp4::read_mp4_duration_secs(final_path);
            ASSERT_TRUE(secs);
            // Well above the 1.0 s of the short file, so passing means the writer put the full
            // clip in place of what the program left.
            EXPECT_GT(*secs, 3.5);
            if (sound) {
                ASSERT_TRUE(r.warning);
                EXPECT_NE(r.warning->find(c.reason), std::string::npos) << *r.warning;
            } else {
                // The text after << is evaluated only if the check fails, so the warning is not
                // read when there is none.
                EXPECT_FALSE(r.warning) << *r.warning;
            }
            fs::remove(final_path);
        }
    }
}

TEST(ClipWriter, AWriteFailureLeavesNothingBehind) {
    testing::TempDir dir;
    // The writer does not create the clip folder: opening the output file fails, and the message
    // carries the system's text and number.
    auto req = request(dir.path() / "missing", "/usr/bin/ffmpeg");
    auto r = clip_save_from_long_buffer(std::move(req));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.message, "create output MP4: No such file or directory (os error 2)");
    EXPECT_EQ(r.kind, DiskErrorKind::Other);

    // A clip with no bytes comes out empty: refused, and no file under its name.
    auto empty = request(dir.path(), "");
    for (auto& f : empty.frames) f.data.reset();
    empty.frames.clear();
    empty.sps = Bytes{0x67};  // the track cannot be made
    auto e = clip_save_from_long_buffer(std::move(empty));
    ASSERT_FALSE(e.ok);
    // The refused clip must leave neither a final file nor a temporary one. The folder was empty
    // before, since the first request pointed at a subfolder that was never made.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace vantle
