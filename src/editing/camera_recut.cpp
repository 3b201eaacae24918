/*
 * Keeps a clip's camera video in step when the clip is trimmed, in two stages. The first works out
 * which part of the camera video survives and encodes it to a temporary file, leaving the current
 * camera files alone. The second belongs after the clip's own replacement: it moves the new video
 * in and then rewrites the offset, or deletes the camera pair. The outcome variant is all that
 * passes between them, so a re-cut that is never applied leaves its temporary file for the caller
 * to deal with.
 */
#include "editing/camera_recut.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "core/child_job.h"
#include "core/log.h"
#include "library/clip_paths.h"
#include "library/rename.h"
#include "mp4/probes.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

// Decides only whether a second run is worth trying. Lower-casing touches ASCII letters alone, so
// the match does not depend on the locale.
bool mentions_missing_program(std::string_view error) {
    std::string lower(error);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower.find("cannot find") != std::string::npos || lower.find("not found") != std::string::npos ||
           lower.find("os error 2") != std::string::npos;
}

// One encoder run of the re-cut; none on success, else the error text.
std::optional<std::string> run_camera_recut(const std::string& encoder_program, const fs::path& cam,
                                            const fs::path& temp, const CameraWindow& w) {
    // Placed before -i, -ss seeks in the input, while -t after it limits the output's length; 1500
    // ms is passed as "1.500". Encoding anew, rather than copying the stream, lets the cut begin
    // between key frames. -y is needed because a leftover temporary file may already have the
    // name.
    ChildCommand cmd{fs::path(encoder_program)};
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-ss",
              fmt::format("{:.3f}", static_cast<double>(w.cam_start_ms) / 1000.0), "-i", cam.string(), "-an",
              "-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p", "-movflags",
              "+faststart", "-t", fmt::format("{:.3f}", static_cast<double>(w.kept_ms) / 1000.0), temp.string()});
    clean_child_env(cmd);
    auto out = cmd.guarded().output();
    if (!out.ok()) return out.error();
    struct stat st {};
    // A clean exit is not enough: the output must also exist and hold at least one byte.
    if (out->status.success() && ::stat(temp.c_str(), &st) == 0 && st.st_size > 0) return std::nullopt;
    const std::string err(text::trim(text::lossy_utf8(out->err)));
    // This text may be empty when the encoder printed nothing. It still means failure, because
    // callers test whether a value is present, not what it says.
    return std::string(text::take_chars(err, 200));
}

}  // namespace

// Moves the kept range onto the camera's clock and clips it to the video. With offset 3000, camera
// length 10000, start 1000 and length 5000, rel is -2000, so the camera is kept from 0 to 3000 and
// now begins 2000 ms into the trimmed clip. With offset 500 and start 2000 instead, it is kept
// from 1500 to 6500 and the new offset is 0.
std::optional<CameraWindow> camera_trim_window(std::int64_t offset_ms, std::int64_t cam_len_ms,
                                               std::uint64_t start_ms, std::uint64_t length_ms) {
    const auto start = static_cast<std::int64_t>(start_ms);
    const std::int64_t rel = start - offset_ms;
    const std::int64_t cam_start = std::max<std::int64_t>(rel, 0);
    const std::int64_t cam_end = std::min<std::int64_t>(rel + static_cast<std::int64_t>(length_ms), cam_len_ms);
    const std::int64_t kept = cam_end - cam_start;
    // A camera video lying wholly outside the range gives a negative length and ends here too;
    // exactly 100 ms is still kept.
    if (kept < 100) return std::nullopt;
    return CameraWindow{cam_start, kept, std::max<std::int64_t>(offset_ms - start, 0)};
}

CameraTrimOutcome recut_camera_for_trim(const std::string& encoder_program, const fs::path& clip,
                                        std::uint64_t start_ms, std::uint64_t length_ms) {
    const std::optional<CamMeta> meta = read_cam_meta(clip);
    if (!meta) return CameraKept{};
    const fs::path cam = sidecar_path(clip, "cam.mp4");
    const std::optional<double> secs = mp4::read_mp4_duration_secs(cam);
    if (!secs) return CameraRemove{"its length is unreadable"};
    // The fraction is cut off, not rounded, so the window does not reach past the video's end.
    const auto cam_len = static_cast<std::int64_t>(*secs * 1000.0);
    const std::optional<CameraWindow> w = camera_trim_window(meta->offset_ms, cam_len, start_ms, length_ms);
    if (!w) return CameraRemove{"none of it is inside the trimmed range"};
    // The name must keep its .mp4 ending, since the command names no format and ffmpeg picks the
    // container from it.
    const fs::path temp = sidecar_path(clip, "cam__tmp.mp4");
    for (int run = 1;; ++run) {
        const std::optional<std::string> error = run_camera_recut(encoder_program, cam, temp, *w);
        if (!error)
            return CameraRecut{temp, *meta, static_cast<std::uint64_t>(w->cam_start_ms),
                               static_cast<std::uint64_t>(w->kept_ms), w->new_offset_ms};
        std::error_code ignored;
        // Partial output is removed after each failed run, so a removal outcome leaves no
        // temporary file behind.
        fs::remove(temp, ignored);
        if (run == 2 || mentions_missing_program(*error)) return CameraRemove{"ffmpeg: " + *error};
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

void remove_camera_sidecars(const fs::path& clip, const std::string& reason) {
    write_log_line("trim: camera removed, it could not be kept in sync (" + reason + ")");
    std::error_code ignored;
    fs::remove(sidecar_path(clip, "cam.mp4"), ignored);
    fs::remove(sidecar_path(clip, "cam.json"), ignored);
}

void apply_camera_trim(const fs::path& clip, const CameraTrimOutcome& outcome) {
    if (const auto* remove = std::get_if<CameraRemove>(&outcome)) {
        remove_camera_sidecars(clip, remove->reason);
        return;
    }
    const auto* recut = std::get_if<CameraRecut>(&outcome);
    if (!recut) return;
    // The video goes in before its record. If either step fails the pair is deleted, because an
    // old video or an old offset would no longer match the trimmed clip.
    if (Status moved = replace_file_keeping_copy(recut->temp_path, sidecar_path(clip, "cam.mp4")); !moved.ok()) {
        std::error_code ignored;
        fs::remove(recut->temp_path, ignored);
        remove_camera_sidecars(clip, "replace: " + moved.error());
        return;
    }
    // Starts from the record read before the trim, so its other fields carry over and only the
    // offset changes.
    CamMeta meta = recut->meta;
    meta.offset_ms = recut->new_offset_ms;
    if (Status written = write_cam_meta(clip, meta); !written.ok()) {
        remove_camera_sidecars(clip, "sidecar: " + written.error());
        return;
    }
    write_log_line(fmt::format("trim: camera re-cut to {} ms from {} ms, offset now {} ms", recut->kept_ms,
                               recut->cam_start_ms, recut->new_offset_ms));
}

}  // namespace vantle::editing
