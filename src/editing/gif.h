// A stretch of a clip (at most 30 seconds, optionally cropped) as an animated GIF
// beside the clip: one run of the encoder program with a two-pass palette graph, 15
// frames a second, 480 pixels wide, looping without end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "editing/export_request.h"
#include "json/reader.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::editing {

inline constexpr double kGifMaxSeconds = 30.0;

// "crop=w:h:x:y," for a rectangle that is not the whole W x H picture, else "".
std::string gif_crop_prefix(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                            std::uint32_t width, std::uint32_t height);

// The palette graph after the crop prefix.
std::string gif_filter_graph(std::string_view crop_prefix);

// The encoder arguments: seek to max(start, 0), read `length` seconds (from the
// unclamped start), write the GIF with loop count 0.
std::vector<std::string> gif_encoder_args(double start_seconds, double length, const std::string& clip,
                                          const std::string& graph, const std::filesystem::path& output);

// The first three lines of the encoder's error output (empty lines counted), joined
// with single blanks.
std::string first_error_lines(std::string_view err);

// The `export_gif` work: {path} of "<stem> (trim).gif" (or a numbered name) beside the
// clip. A failed run leaves no partial GIF behind.
Result<json::Json> export_gif_job(const Settings& settings, const std::string& encoder_program,
                                  std::string_view source_path, double start_seconds, double end_seconds,
                                  const std::optional<ExportCrop>& crop);

}  // namespace vantle::editing
