// The inputs sidecar `<stem>.inputs.json` beside a clip: {"keys":[samples],"v":2}, each
// sample {"a":[six axes] (only when one is not 0),"k":[held key numbers],"t":ms from
// the clip's start}, and on exported copies the flags "burned_in" (the picture already
// shows the overlay) and "watermark_burned_in".
//
// Every failure here is non-fatal: the clip or export goes on without (or with an
// unchanged) sidecar, and a sidecar that does not parse is removed rather than carried.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "input_overlay/samples.h"
#include "json/reader.h"

namespace vantle::input_overlay {

// The document of a list of samples (times as they are).
json::Json inputs_sidecar_build(const std::vector<InputSample>& samples);

// One element of "keys", read leniently: none when it is not an object with a
// non-negative whole "t" and an array "k". Key numbers outside 0 to 111 and axis
// values that are not whole numbers are ignored; axes are clamped to -100..100.
std::optional<InputSample> inputs_sidecar_parse_sample(const json::Json& element);

// Cuts an exported copy's sidecar to the kept range [start_ms, start_ms + length_ms)
// and the speed (times divided by it when it differs from 1 by more than 0.001), in
// place; removes it when nothing is left to show or when it does not parse.
void inputs_sidecar_retime(const std::filesystem::path& path, std::uint64_t start_ms, std::uint64_t length_ms,
                           double speed);

// Writes {"burned_in":true,"keys":[],"v":2} at `path`.
void inputs_sidecar_mark_burned_in(const std::filesystem::path& path);

// Adds "watermark_burned_in": true to the sidecar at `path` (a fresh empty one when
// there is none or it is not a JSON object).
void inputs_sidecar_mark_watermark_burned_in(const std::filesystem::path& path);

}  // namespace vantle::input_overlay
