// The input overlay the UI draws for an export: its PNG frames arrive with
// `prepare_overlay_sequence`, are written into a fresh folder of the private work
// folder with an ffconcat list, and the list's path goes back to the UI, which hands
// it to the export that burns the overlay in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::editing {

struct OverlayFrame {
    std::string png;  // standard Base64 of the frame's PNG file
    std::uint32_t duration_ms = 0;
};

inline constexpr std::size_t kMaxOverlayFrames = 4000;

// One frame, from {"png":..,"duration_ms":..} (other keys ignored) or [png, duration].
Result<OverlayFrame> read_overlay_frame(json::JsonIn& in);
// The command's `frames`: an array of frames; the reader's message for the first one
// that does not read.
Result<std::vector<OverlayFrame>> read_overlay_frames(const json::Json& value);

// Writes 00000.png... and overlay-frames.txt into a new "vantle-overlay-<pid>-<ns>"
// folder of the work folder; the list's path, or the user's sentence (the folder is
// gone again after a failure).
Result<std::string> prepare_overlay_sequence_files(const std::vector<OverlayFrame>& frames);

// The ffconcat text of a sequence of frame durations: each frame shown for its
// duration, the last one named again at the end.
std::string overlay_list_text(const std::vector<std::uint32_t>& durations_ms);

}  // namespace vantle::editing
