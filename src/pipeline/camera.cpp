/*
 * Cuts the camera footage that belongs to a clip out of a ring of encoded frames and saves it as a
 * video and a metadata file beside the clip. make_cam_cut copies the frames and stream parameters
 * into a CamCut that no longer needs the ring; save_camera_clip consumes that cut, evens out its
 * time stamps, writes the MP4 and records how far its first frame lies from the clip's start.
 * Camera failures are logged rather than returned.
 */
#include "pipeline/camera.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "buffer/frames_mp4.h"
#include "mp4/writer.h"
#include "core/log.h"
#include "pipeline/neighbours.h"
#include "pipeline/passing_files.h"
#include "util/threads.h"

namespace vantle {

namespace fs = std::filesystem;

// Expects source times in ascending order, since the scan ends at the first frame at or past the
// end. The result is empty when no usable keyframe comes before that.
std::vector<BufferedFrame> cam_cut_frames(std::span<const BufferedFrame> ring, std::int64_t start_ms,
                                          std::int64_t end_ms) {
    const std::int64_t window_start = std::max<std::int64_t>(start_ms - 1500, 0);
    std::size_t stop = ring.size();
    std::optional<std::size_t> near_before, first_after;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const BufferedFrame& f = ring[i];
        // A frame without a source time can neither start nor end the cut, but is copied when it
        // lies between.
        if (!f.source_ms) continue;
        if (*f.source_ms >= end_ms) {
            stop = i;
            break;
        }
        if (!f.keyframe) continue;
        // Later matches overwrite earlier ones, so the closest keyframe wins: for a start of
        // 10000, keyframes at 9000 and 9900 give 9900, while one at 8000 is too old.
        if (*f.source_ms >= window_start && *f.source_ms <= start_ms) near_before = i;
        if (*f.source_ms > start_ms && !first_after) first_after = i;
    }
    const std::optional<std::size_t> start = near_before ? near_before : first_after;
    if (!start) return {};
    return std::vector<BufferedFrame>(ring.begin() + static_cast<std::ptrdiff_t>(*start),
                                      ring.begin() + static_cast<std::ptrdiff_t>(stop));
}

std::optional<CamCut> make_cam_cut(const CameraRing& ring, std::int64_t start_ms, std::int64_t end_ms) {
    if (!ring.sps || !ring.pps) return std::nullopt;
    CamCut cut;
    cut.frames = cam_cut_frames(ring.frames, start_ms, end_ms);
    if (cut.frames.empty()) return std::nullopt;
    cut.sps = *ring.sps;
    cut.pps = *ring.pps;
    cut.width = ring.width;
    cut.height = ring.height;
    cut.fps = ring.fps == 0 ? 30 : ring.fps;
    cut.device = ring.device;
    // The requested start, not the first frame's time: the saved offset is measured from it.
    cut.start_ms = start_ms;
    cut.end_ms = end_ms;
    return cut;
}

void cam_fix_timestamps(std::vector<BufferedFrame>& frames) {
    if (frames.empty()) return;
    std::int64_t lowest = frames.front().pts_ms;
    for (const auto& f : frames) lowest = std::min(lowest, f.pts_ms);
    for (auto& f : frames) f.pts_ms -= lowest;

    // Runs of one time stamp, judged on the times as they came.
    std::vector<std::int64_t> original;
    // The loop below rewrites pts_ms in place, so runs and gaps are judged on this copy.
    original.reserve(frames.size());
    for (const auto& f : frames) original.push_back(f.pts_ms);
    std::size_t i = 0;
    while (i < frames.size()) {
        std::size_t j = i;
        while (j < frames.size() && original[j] == original[i]) ++j;
        const std::int64_t p = original[i];
        const auto w = static_cast<std::int64_t>(j - i);
        // Spreads the run over the gap before it, ending on its own time: four frames at 100 after
        // one at 0 become 25, 50, 75, 100.
        if (i > 0 && p - original[i - 1] >= w) {
            const std::int64_t u = original[i - 1];
            for (std::int64_t k = 1; k <= w; ++k) frames[i + static_cast<std::size_t>(k - 1)].pts_ms = u + (p - u) * k / w;
        } else {
            // No earlier frame or too small a gap: count up by 1 ms, which may run past the next
            // run's time.
            for (std::int64_t k = 0; k < w; ++k) frames[i + static_cast<std::size_t>(k)].pts_ms = p + k;
        }
        i = j;
    }
    // Makes times strictly increasing, so each difference below is at least 1; the last frame
    // keeps its duration.
    for (std::size_t k = 1; k < frames.size(); ++k)
        if (frames[k].pts_ms <= frames[k - 1].pts_ms) frames[k].pts_ms = frames[k - 1].pts_ms + 1;
    for (std::size_t k = 0; k + 1 < frames.size(); ++k)
        frames[k].duration_ms = static_cast<std::uint64_t>(frames[k + 1].pts_ms - frames[k].pts_ms);
}

namespace {

fs::path sidecar(const fs::path& clip, const char* ext) {
    fs::path p = clip;
    p.replace_extension(ext);
    return p;
}

void remove_file_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

void save_camera_clip(const fs::path& clip_path, std::optional<CamCut> cut) {
    const fs::path cam_mp4 = sidecar(clip_path, "cam.mp4");
    const fs::path cam_json = sidecar(clip_path, "cam.json");
    if (!cut) {
        remove_file_quietly(cam_mp4);
        remove_file_quietly(cam_json);
        return;
    }
    auto& frames = cut->frames;
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [&](const BufferedFrame& f) { return f.source_ms && *f.source_ms >= cut->end_ms; }),
                 frames.end());
    // Decoding must begin at a keyframe, and the offset needs its source time.
    if (frames.empty() || !frames.front().keyframe || !frames.front().source_ms) {
        write_log_line("save: no camera footage overlaps the clip");
        remove_file_quietly(cam_mp4);
        remove_file_quietly(cam_json);
        return;
    }
    try {
        cam_fix_timestamps(frames);
        // Negative when the footage begins before the clip: 9900 against 10000 gives -100.
        const std::int64_t offset = *frames.front().source_ms - cut->start_ms;
        // Written under a temporary name, so an incomplete MP4 never carries the final one.
        const fs::path tmp = sidecar(clip_path, "cam__tmp.mp4");
        const PassingFiles passing_cam({tmp});
        std::optional<std::string> error;
        if (auto w = mp4_write_frames(frames, cut->sps, cut->pps, cut->fps,
                                      static_cast<std::uint16_t>(cut->width),
                                      static_cast<std::uint16_t>(cut->height), tmp);
            !w.ok()) {
            remove_file_quietly(tmp);
            error = "mux: " + w.error().message;
        } else if (std::error_code ec; fs::rename(tmp, cam_mp4, ec), ec) {
            remove_file_quietly(tmp);
            error = "rename: " + ec.message();
        } else if (auto m = save_neighbours()->write_cam_meta(
                       clip_path, CamMeta{.v = 1, .offset_ms = offset, .width = cut->width, .height = cut->height,
                               .device = cut->device, .placement = std::nullopt});
                   !m.ok()) {
            // Without its metadata the video's offset would be unknown, so both go.
            remove_file_quietly(cam_mp4);
            remove_file_quietly(cam_json);
            error = "sidecar: " + m.error();
        }
        if (error) {
            write_log_line("save: camera not saved, the clip is: " + *error);
            return;
        }
        write_log_line(fmt::format("save: camera saved beside the clip ({} {}x{}, offset {} ms)", cut->device,
                                   cut->width, cut->height, offset));
    } catch (...) {
        write_log_line("save: camera save panicked, the clip is saved without it");
    }
}

}  // namespace vantle
