// The user's own pictures for exports, both in the configuration folder: the
// watermark (`watermark.png`, the decoded picture unchanged) and the backdrop of
// vertical exports (`backdrop.jpg`: flattened over black, at most 2160 pixels on its
// longer side, a baseline JPEG of quality 92 without chroma subsampling).
//
// Both are written through a temporary file and a rename, so an export reading them
// meanwhile sees the old picture or the new one, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "image/image.h"
#include "json/writer.h"
#include "util/result.h"

namespace vantle::editing {

// `import_watermark`: the stored watermark's path, or the user's sentence.
Result<std::string> handle_import_watermark(const std::string& local_path);
void handle_clear_watermark();

// `import_backdrop`: the `backdrop_image` object of the stored picture.
Result<json::Json> handle_import_backdrop(const std::string& local_path);
// {path, width, height, modified} of the stored backdrop; null without one.
json::Json handle_backdrop_image();
void handle_clear_backdrop_image();

// The stored size of a backdrop of w x h: the longer side brought down to 2160, each
// side rounded (halves away from zero) and at least 2.
std::pair<std::uint32_t, std::uint32_t> backdrop_size(std::uint32_t width, std::uint32_t height);

// Encodes the RGB picture into `<target>.part`, flushes it to the disk and renames it
// over `target`; the temporary file is removed after any failure.
Status save_backdrop_jpeg(const image::Image& rgb8, const std::filesystem::path& target);

}  // namespace vantle::editing
