// The webcam recording follows a clip that is trimmed in place: re-cut to the kept
// range into a temporary file before the clip is replaced, moved into place (with the
// camera record's offset updated) after it was, or both camera files removed when the
// camera cannot be kept in step. Nothing here is reported to the user; it is logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "library/cam_meta.h"

namespace vantle::editing {

struct CameraKept {};  // no usable camera record: the camera files are left alone
struct CameraRecut {
    std::filesystem::path temp_path;
    CamMeta meta;
    std::uint64_t cam_start_ms = 0;
    std::uint64_t kept_ms = 0;
    std::int64_t new_offset_ms = 0;
};
struct CameraRemove {
    std::string reason;
};
using CameraTrimOutcome = std::variant<CameraKept, CameraRecut, CameraRemove>;

// Which part of the camera video a trim keeps, in milliseconds: the camera video's
// time t shows the clip at t + offset_ms. None when less than 100 ms of it lies in the
// kept range.
struct CameraWindow {
    std::int64_t cam_start_ms = 0;
    std::int64_t kept_ms = 0;
    std::int64_t new_offset_ms = 0;
    bool operator==(const CameraWindow&) const = default;
};
std::optional<CameraWindow> camera_trim_window(std::int64_t offset_ms, std::int64_t cam_len_ms,
                                               std::uint64_t start_ms, std::uint64_t length_ms);

// Re-cuts `<stem>.cam.mp4` into `<stem>.cam__tmp.mp4` for the kept range of the clip
// (one retry after half a second, unless the encoder program is missing).
CameraTrimOutcome recut_camera_for_trim(const std::string& encoder_program, const std::filesystem::path& clip,
                                        std::uint64_t start_ms, std::uint64_t length_ms);

// Carries the outcome out once the clip was replaced by its trimmed copy.
void apply_camera_trim(const std::filesystem::path& clip, const CameraTrimOutcome& outcome);

// Logs why and deletes `<stem>.cam.mp4` and `<stem>.cam.json`.
void remove_camera_sidecars(const std::filesystem::path& clip, const std::string& reason);

}  // namespace vantle::editing
