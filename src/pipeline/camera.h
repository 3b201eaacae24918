// The camera clip of a save: while a webcam records beside the game, the part of its
// frame ring that covers the clip is written next to the clip as `<stem>.cam.mp4`, with
// `<stem>.cam.json` saying where it starts relative to the clip. It never decides
// whether the save succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "buffer/frame.h"
#include "library/cam_meta.h"
#include "util/result.h"

namespace vantle {

// The camera frames chosen for a clip, made under the state lock during the save.
struct CamCut {
    std::vector<BufferedFrame> frames;
    Bytes sps, pps;
    std::uint32_t width = 0, height = 0;
    std::uint32_t fps = 30;
    std::string device;
    // The clip's start (first clip frame's source_ms) and end (last frame's source_ms
    // plus its duration).
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
};

// The camera recorder's ring as the save sees it under the state lock.
struct CameraRing {
    std::span<const BufferedFrame> frames;
    const Bytes* sps = nullptr;
    const Bytes* pps = nullptr;
    std::uint32_t width = 0, height = 0;  // measured size when known, else configured
    std::uint32_t fps = 0;                 // 0: unknown (counts as 30)
    std::string device;
};

// The frames covering [start_ms, end_ms): from the last keyframe in
// [start_ms - 1500, start_ms], else the first keyframe after start_ms, up to the first
// frame at or after end_ms. Frames without a source time are passed over. Empty when no
// keyframe qualifies.
std::vector<BufferedFrame> cam_cut_frames(std::span<const BufferedFrame> ring, std::int64_t start_ms,
                                          std::int64_t end_ms);

// The cut for a clip from a ring with parameter sets; none when nothing qualifies.
std::optional<CamCut> make_cam_cut(const CameraRing& ring, std::int64_t start_ms, std::int64_t end_ms);

// Makes the camera frames' times strictly increasing (runs of one `pts_ms` spread over
// the gap before them) and sets each duration but the last to the next frame's distance.
void cam_fix_timestamps(std::vector<BufferedFrame>& frames);

// Writes (or, without a cut, removes) the camera clip and its record beside the clip;
// the record is the clip library's `CamMeta` (version 1, no placement) in its own form.
// Failures are logged; the clip is never affected.
void save_camera_clip(const std::filesystem::path& clip_path, std::optional<CamCut> cut);

}  // namespace vantle
