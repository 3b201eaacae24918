// A stand-in for the capture run in test-recorder mode: feeds a ready H.264 stream into
// the replay buffer the way the capture thread feeds encoded frames (parameter sets at
// the first frame and at every keyframe, the picture size, one push per frame), so the
// save can be driven end to end before real capture and encoding run. The capture run
// replaces it; nothing else depends on it.
//
// In test-recorder mode only, at start-up: `VANTLE_SANDBOX_FEED` names an absolute path
// of an Annex-B H.264 file; `VANTLE_SANDBOX_FEED_GAME` the game's name (default
// "Fake Game"); `VANTLE_SANDBOX_FEED_FPS` its frame rate (default 30);
// `VANTLE_SANDBOX_FEED_SIZE` its picture size "WxH" (default 320x240).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/state.h"
#include "util/result.h"

namespace vantle {

// Reads the environment and feeds the stream when asked to; failures are logged.
void start_sandbox_feed(const StateHandle& state);

// Sets the game and the "capturing" status, then pushes every access unit of the stream
// with times i * 1000 / fps on the capture clock. Errors: no access unit, or no SPS/PPS.
Status feed_annexb_stream(SharedState& state, std::string_view stream, const std::string& game,
                          std::uint32_t fps, std::uint32_t width, std::uint32_t height);

}  // namespace vantle
