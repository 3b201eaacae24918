// The webcam recording following a clip trimmed in place.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "editing/camera_recut.h"
#include "library/clip_paths.h"
#include "mp4/mp4_fixtures.h"
#include "mp4/probes.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

// Offset, camera length, range start and range length are all in milliseconds. The expected window
// holds the first camera millisecond to keep, the length kept and the camera's new offset. In the
// first case the camera covers 1500 to 21500 and the range 5000 to 15000, so the cut begins at
// 5000 - 1500 = 3500. In the second the camera starts 500 into the range, so 9500 remain and the
// offset is 500.
TEST(CameraRecut, WindowOfTheCameraInsideTheKeptRange) {
    struct Case {
        std::int64_t offset, cam_len;
        std::uint64_t start, length;
        std::optional<CameraWindow> window;
    };
    // 5099 against 5100 pins the shortest overlap worth keeping: 99 ms gives no window, 100 ms
    // gives one.
    const Case cases[] = {
        {1500, 20000, 5000, 10000, CameraWindow{3500, 10000, 0}},
        {1500, 20000, 1000, 10000, CameraWindow{0, 9500, 500}},
        // The camera ends before the kept range: nothing of it is kept.
        {0, 3000, 5000, 10000, std::nullopt},
        {0, 5099, 5000, 10000, std::nullopt},
        {0, 5100, 5000, 10000, CameraWindow{5000, 100, 0}},
        // The camera starts after the kept range ends.
        {20000, 5000, 0, 10000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(camera_trim_window(c.offset, c.cam_len, c.start, c.length), c.window) << c.offset << " " << c.start;
}

class CameraRecutFiles : public ::testing::Test {
protected:
    // The clip itself is plain text, so the recut has to work from the sidecars alone. On the
    // clip's timeline the camera covers 500 to 4500 ms.
    void SetUp() override {
        clip = dir.path() / "Ace.mp4";
        write_file(clip, "clip");
        write_ffmpeg_clip(sidecar_path(clip, "cam.mp4"), FfmpegClip{.seconds = 4.0, .audio_tracks = 0});
        CamMeta meta;
        meta.offset_ms = 500;
        meta.width = 320;
        meta.height = 240;
        ASSERT_TRUE(write_cam_meta(clip, meta).ok());
    }
    TempDir dir;
    fs::path clip;
};

TEST_F(CameraRecutFiles, TheCameraIsCutAndItsOffsetFollows) {
    // The kept range is 1000 to 3000, so the camera is cut from 1000 - 500 = 500.
    const CameraTrimOutcome outcome = recut_camera_for_trim("/usr/bin/ffmpeg", clip, 1000, 2000);
    const auto* recut = std::get_if<CameraRecut>(&outcome);
    ASSERT_TRUE(recut);
    EXPECT_EQ(recut->temp_path, sidecar_path(clip, "cam__tmp.mp4"));
    EXPECT_EQ(recut->cam_start_ms, 500u);
    EXPECT_EQ(recut->kept_ms, 2000u);
    EXPECT_EQ(recut->new_offset_ms, 0);
    // Recutting writes a temporary file beside the camera; this call puts it in the camera's place
    // and stores the new offset.
    apply_camera_trim(clip, outcome);
    EXPECT_FALSE(fs::exists(sidecar_path(clip, "cam__tmp.mp4")));
    auto secs = mp4::read_mp4_duration_secs(sidecar_path(clip, "cam.mp4"));
    ASSERT_TRUE(secs);
    EXPECT_NEAR(*secs, 2.0, 0.1);
    auto meta = read_cam_meta(clip);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->offset_ms, 0);
    EXPECT_EQ(meta->width, 320u);
}

TEST_F(CameraRecutFiles, ACameraThatCannotFollowIsRemoved) {
    // This outcome is not applied, so the camera is still there for the next step.
    const CameraTrimOutcome missing = recut_camera_for_trim((dir.path() / "no-encoder").string(), clip, 1000, 2000);
    const auto* remove = std::get_if<CameraRemove>(&missing);
    ASSERT_TRUE(remove);
    EXPECT_TRUE(remove->reason.starts_with("ffmpeg: ")) << remove->reason;
    EXPECT_FALSE(fs::exists(sidecar_path(clip, "cam__tmp.mp4")));

    const CameraTrimOutcome outside = recut_camera_for_trim("/usr/bin/ffmpeg", clip, 10000, 2000);
    ASSERT_TRUE(std::holds_alternative<CameraRemove>(outside));
    EXPECT_EQ(std::get<CameraRemove>(outside).reason, "none of it is inside the trimmed range");
    // Applying a removal deletes the video and its record together.
    apply_camera_trim(clip, outside);
    EXPECT_FALSE(fs::exists(sidecar_path(clip, "cam.mp4")));
    EXPECT_FALSE(fs::exists(sidecar_path(clip, "cam.json")));
    // Without a camera record nothing is touched.
    EXPECT_TRUE(std::holds_alternative<CameraKept>(recut_camera_for_trim("/usr/bin/ffmpeg", clip, 0, 2000)));
}

TEST_F(CameraRecutFiles, AnUnreadableCameraVideoIsRemoved) {
    // The record stays valid and the encoder exists, which leaves the video's unreadable length as
    // the reason.
    write_file(sidecar_path(clip, "cam.mp4"), "not a movie");
    const CameraTrimOutcome outcome = recut_camera_for_trim("/usr/bin/ffmpeg", clip, 0, 2000);
    ASSERT_TRUE(std::holds_alternative<CameraRemove>(outcome));
    EXPECT_EQ(std::get<CameraRemove>(outcome).reason, "its length is unreadable");
}

}  // namespace
}  // namespace vantle::testing
