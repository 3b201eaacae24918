// The input time line kept next to the video while the input overlay records: one
// sample whenever the pressed keys, buttons or stick axes change, keyed by the frame
// time of the submission, in a ring as long as the replay buffer.
#pragma once

#include <cstdint>

namespace vantle::input_overlay {

// Called by the capture thread once per submission (real frames and duplicates).
void record_input_sample(std::int64_t pts_ms);
// Empties the ring and keeps `keep_seconds` from now on; zeroes the live state.
void input_samples_reset(std::uint32_t keep_seconds);
// Turns input recording for the overlay on or off.
void arm_input_overlay(bool on);

}  // namespace vantle::input_overlay
