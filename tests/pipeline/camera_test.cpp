// The camera clip beside a saved clip.
#include "pipeline/camera.h"

#include <gtest/gtest.h>

#include "buffer/replay_buffer.h"
#include "buffer/sandbox_feed.h"
#include "core/state.h"
#include "e2e/harness.h"
#include "core/log.h"
#include "pipeline/media_fixture.h"
#include "pipeline/neighbours.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Checks the camera clip from the choice of frames to the files on disk. Hand-made frames test the
// cut and the time stamps by numbers alone. Then an H.264 stream is fed into a replay buffer, its
// frames and parameter sets go into a camera ring, and cuts of that ring are saved beside a clip
// path. The saves share one folder and one clip name, so each starts from the files the steps
// before it left there, and their order matters.
BufferedFrame cam_frame(std::int64_t source, bool key, std::int64_t pts = 0) {
    BufferedFrame f;
    f.source_ms = source;
    f.pts_ms = pts;
    f.duration_ms = 33;
    f.keyframe = key;
    return f;
}

// A frame without a source time would show as -1, so it stands out in a failed comparison.
std::vector<std::int64_t> sources(const std::vector<BufferedFrame>& v) {
    std::vector<std::int64_t> out;
    for (const auto& f : v) out.push_back(f.source_ms.value_or(-1));
    return out;
}

// Part of a line is enough for a match, and the whole snapshot is searched, so the text must be
// particular to the event being checked.
bool logged(const std::string& text) {
    for (const auto& line : log_ring_snapshot())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

TEST(CameraClip, StartsAtANearbyEarlierKeyframeElseTheNextOne) {
    // Clip from 10000 to 12000.
    std::vector<BufferedFrame> ring = {cam_frame(8400, true), cam_frame(8800, true), cam_frame(9000, false),
                                       cam_frame(10500, true), cam_frame(11000, false), cam_frame(12000, true)};
    // The keyframe 1200 ms before the start is used.
    EXPECT_EQ(sources(cam_cut_frames(ring, 10000, 12000)), (std::vector<std::int64_t>{8800, 9000, 10500, 11000}));
    // Its nearest earlier keyframe 1600 ms before: the first keyframe after the start.
    ring[1].keyframe = false;
    EXPECT_EQ(sources(cam_cut_frames(ring, 10000, 12000)), (std::vector<std::int64_t>{10500, 11000}));
    // Nothing qualifies.
    ring[3].keyframe = false;
    // The keyframe at 12000 does not count because the end is exclusive, and 8400 is still too far
    // back, so no frame can start a decodable clip.
    EXPECT_TRUE(cam_cut_frames(ring, 10000, 12000).empty());
}

TEST(CameraClip, TimeStampsAreSpreadAndMadeStrictlyIncreasing) {
    // Returns the new stamps and the first frame's duration. The list must not be empty, since
    // front() is read.
    auto run = [](std::vector<std::int64_t> pts) {
        std::vector<BufferedFrame> v;
        for (auto p : pts) v.push_back(cam_frame(0, false, p));
        cam_fix_timestamps(v);
        std::vector<std::int64_t> out;
        for (const auto& f : v) out.push_back(f.pts_ms);
        return std::make_pair(out, v.front().duration_ms);
    };
    // Three frames share 1100, 30 ms after the first. That gap is divided among them in steps of
    // 10, and the stamps then count from the smallest.
    EXPECT_EQ(run({1070, 1100, 1100, 1100}).first, (std::vector<std::int64_t>{0, 10, 20, 30}));
    // Here the gap is 1 ms for three frames, too small to divide in whole milliseconds, so each
    // stamp is pushed to at least one past its predecessor.
    EXPECT_EQ(run({1099, 1100, 1100, 1100}).first, (std::vector<std::int64_t>{0, 1, 2, 3}));
    // The smallest stamp, 400, becomes zero although it comes last: 500 turns into 100, and the
    // later ones are raised to 101 and 102.
    EXPECT_EQ(run({500, 500, 400}).first, (std::vector<std::int64_t>{100, 101, 102}));
    // The duration follows the distance to the next stamp and replaces the 33 ms that cam_frame
    // set.
    EXPECT_EQ(run({0, 40}).second, 40u);
}

// Only the writing of the record is replaced, so a save fails at that step and nowhere else.
struct MetaFails : SaveNeighbours {
    Status write_cam_meta(const fs::path&, const CamMeta&) override { return Err("disk said no"); }
};

TEST(CameraClip, WritesTheClipAndItsRecordOrNothing) {
    const std::string& stream = testing::h264_fixture(3);
    ASSERT_FALSE(stream.empty());
    auto state = std::make_shared<SharedState>(settings_default());
    ASSERT_TRUE(feed_annexb_stream(*state, stream, "Cam", 30, 320, 240).ok());
    CameraRing ring;
    std::vector<BufferedFrame> frames;
    Bytes sps, pps;
    {
        // The lock is held just for this block, while the frames and parameter sets are taken out
        // of the shared buffer.
        auto st = lock_or_recover(*state);
        frames = st->buffer->copy_from(0);
        sps = *st->buffer->sps();
        pps = *st->buffer->pps();
    }
    ring.frames = frames;
    // The ring keeps pointers to these two locals, so they must outlive its use.
    ring.sps = &sps;
    ring.pps = &pps;
    ring.width = 320;
    ring.height = 240;
    ring.device = "Sim Cam";

    testing::TempDir dir;
    const fs::path clip = dir.path() / "Game 1.mp4";
    // The camera's keyframe at 0 lies 1000 ms before the clip start.
    save_camera_clip(clip, make_cam_cut(ring, 1000, 2500));
    ASSERT_TRUE(fs::exists(dir.path() / "Game 1.cam.mp4"));
    // The temporary name must be gone once the save is done.
    EXPECT_FALSE(fs::exists(dir.path() / "Game 1.cam__tmp.mp4"));
    // The clip library's record, in the library's own bytes.
    EXPECT_EQ(testing::read_file(dir.path() / "Game 1.cam.json"),
              "{\n  \"v\": 1,\n  \"offset_ms\": -1000,\n  \"width\": 320,\n  \"height\": 240,\n"
              "  \"device\": \"Sim Cam\",\n  \"placement\": null\n}");
    // The reader is given the game clip's path and finds the record beside it by name.
    EXPECT_EQ(read_cam_meta(clip), (CamMeta{.v = 1, .offset_ms = -1000, .width = 320, .height = 240,
                                            .device = "Sim Cam", .placement = std::nullopt}));
    auto probe = testing::ffprobe(dir.path() / "Game 1.cam.mp4");
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"][0]["nb_read_packets"], "75");  // 0 ms to 2500 ms at 30 fps

    // A failed record leaves neither camera file.
    install_save_neighbours(std::make_shared<MetaFails>());
    // Both camera files from the first save are still there, so the checks below also prove that a
    // failed save removes older ones.
    save_camera_clip(clip, make_cam_cut(ring, 1000, 2500));
    install_save_neighbours(nullptr);
    EXPECT_FALSE(fs::exists(dir.path() / "Game 1.cam.mp4"));
    EXPECT_FALSE(fs::exists(dir.path() / "Game 1.cam.json"));
    EXPECT_TRUE(logged("save: camera not saved, the clip is: sidecar: disk said no"));

    // No footage inside the clip: logged, nothing written; stale files go.
    testing::write_file(dir.path() / "Game 1.cam.json", "{}");
    // The cut is optional and is dereferenced here, which relies on the ring having footage for
    // this range, as it did in the first save.
    CamCut late = *make_cam_cut(ring, 1000, 2500);
    late.end_ms = -1;  // every frame lies at or after the end
    save_camera_clip(clip, late);
    EXPECT_TRUE(logged("save: no camera footage overlaps the clip"));
    EXPECT_FALSE(fs::exists(dir.path() / "Game 1.cam.json"));
    // No camera at all: silently nothing.
    testing::write_file(dir.path() / "Game 1.cam.mp4", "old");
    save_camera_clip(clip, std::nullopt);
    EXPECT_FALSE(fs::exists(dir.path() / "Game 1.cam.mp4"));
}

}  // namespace
}  // namespace vantle
