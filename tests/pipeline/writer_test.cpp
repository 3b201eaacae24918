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
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

struct Clip {
    std::vector<BufferedFrame> frames;
    Bytes sps, pps;
};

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

std::vector<std::string> top_types(const fs::path& file) {
    std::vector<std::string> t;
    for (const auto& b : testing::read_boxes(file)) t.push_back(b.type);
    return t;
}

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
    const fs::path final_path = req.final_path;
    auto r = clip_save_from_long_buffer(std::move(req));
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_FALSE(r.warning);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{final_path.filename().string()}));
    const auto types = top_types(final_path);
    const auto moov = std::find(types.begin(), types.end(), "moov");
    const auto mdat = std::find(types.begin(), types.end(), "mdat");
    ASSERT_NE(moov, types.end());
    EXPECT_LT(moov, mdat);
    auto probe = testing::ffprobe(final_path);
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["format"]["tags"]["description"], "vantle_game:Fake Game");
    EXPECT_EQ((*probe)["streams"].size(), 1u);
}

TEST(ClipWriter, WithoutTheEncoderProgramTheVideoIsRenamedIntoPlace) {
    testing::TempDir dir;
    for (const std::string encoder : {"", "/nonexistent/ffmpeg", "VantleEncoder.exe-not-bundled"}) {
        SCOPED_TRACE(encoder);
        auto req = request(dir.path(), encoder);
        const fs::path final_path = req.final_path;
        auto r = clip_save_from_long_buffer(std::move(req));
        ASSERT_TRUE(r.ok) << r.message;
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{final_path.filename().string()}));
        EXPECT_EQ(top_types(final_path), (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
        fs::remove(final_path);
    }
}

TEST(ClipWriter, AFailedRepackageKeepsTheClipWithItsIndexAtTheEnd) {
    testing::TempDir dir;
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

    EXPECT_EQ(faststart_remux(fake.string(), final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg: Unrecognized option");
    testing::write_file(fake, "#!/bin/sh\nexit 3\n");
    EXPECT_EQ(faststart_remux(fake.string(), final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg failed (exit status: 3)");
    EXPECT_EQ(faststart_remux("/nonexistent/ffmpeg", final_path, clips / "x.mp4", std::nullopt).error(),
              "ffmpeg not found");
}

TEST(ClipWriter, AWriteFailureLeavesNothingBehind) {
    testing::TempDir dir;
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
    EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace vantle
