// The webcam preview of the settings page: the thread `vantle-webcam-preview` opens
// the camera, turns at most ten pictures a second into small JPEGs (at most 640 pixels
// wide) and keeps the newest for the UI's polls. It ends by itself after two minutes,
// or when nobody polled it for more than six seconds.
//
// Locks: the preview slot, then a preview's ended text, then its latest picture; the
// shared state lock is never taken here (the command takes it before).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/platform.h"
#include "util/bytes.h"
#include "util/result.h"

namespace vantle::webcam {

inline constexpr const char* kPreviewRecorderBusy =
    "Vantle is recording with this camera right now, so it cannot be opened a second time. Try again when the game "
    "is closed.";
inline constexpr const char* kPreviewNoAnswer =
    "The camera did not answer. Unplug it and plug it in again, or pick another one.";
inline constexpr const char* kPreviewTwoMinutes = "The preview stopped after two minutes.";
inline constexpr const char* kPreviewStopped = "The preview stopped.";
inline constexpr const char* kPreviewNotRunning = "The preview is not running.";

// A JPEG of a BGRA picture: nearest pixels, at most 640 wide, mirrored left-right on
// request, baseline at quality 70 without chroma subsampling. `rgb` is the caller's
// scratch row buffer. None when the encoder fails.
struct PreviewJpeg {
    SharedBytes bytes;
    std::uint32_t width = 0, height = 0;
};
std::optional<PreviewJpeg> make_preview_jpeg(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                                             bool mirror, std::vector<std::uint8_t>& rgb);
// The output size for a picture: (min(width, 640), max(1, height * w' / width)).
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t width, std::uint32_t height);

struct PreviewRequest {
    std::optional<std::string> device_id;
    std::uint32_t height = 720;
    bool mirror = false;
};

// {name, width, height}, or the reason it could not start.
Result<json::Json> handle_camera_preview_start(std::shared_ptr<const platform::Platform> p, const PreviewRequest& r);
// {running, ended, frame}; {running: false, ended} when no preview is in the slot.
json::Json handle_camera_preview_frame(const platform::Platform& p, std::uint64_t after);
// Stops the preview (if any) and waits for its thread.
void handle_camera_preview_stop();

}  // namespace vantle::webcam
