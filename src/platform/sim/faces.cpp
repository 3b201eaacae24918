/*
 * Finds the bounding box of the bright pixels in a gray image and gives it as fractions of the
 * image size. The mode is atomic, so set_mode can switch it from another thread while detect,
 * which reads it once, finishes in the old one.
 */
#include "platform/sim/faces.h"

#include <algorithm>
#include <string>

namespace vantle::platform::sim {

Result<std::vector<FaceBox>> SimFaces::detect(const std::uint8_t* gray, std::uint32_t width, std::uint32_t height) {
    const auto mode = static_cast<Mode>(mode_.load());
    if (mode == Mode::Fail) return Err("The face request failed.");
    std::vector<FaceBox> boxes;
    if (mode == Mode::None || width == 0 || height == 0) return boxes;
    // Starts with the minimums at the far edge and the maximums at 0, so the first bright pixel
    // pulls in the minimums.
    std::uint32_t x0 = width, y0 = height, x1 = 0, y1 = 0;
    bool any = false;
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = gray + static_cast<std::size_t>(y) * width;
        for (std::uint32_t x = 0; x < width; ++x) {
            if (row[x] < 200) continue;
            any = true;
            x0 = std::min(x0, x), x1 = std::max(x1, x);
            y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    }
    // In a 10 by 10 image with bright pixels in columns 2 to 4 and rows 1 to 3, the box below is
    // 0.2, 0.6, 0.3, 0.3.
    if (!any) return boxes;
    const double w = width, h = height;
    // Rows count from the top here; the box's origin is the bottom left.
    boxes.push_back(FaceBox{x0 / w, 1.0 - (y1 + 1) / h, (x1 + 1 - x0) / w, (y1 + 1 - y0) / h});
    return boxes;
}

Status SimFaces::set_mode(std::string_view mode) {
    if (mode == "none") mode_ = static_cast<int>(Mode::None);
    else if (mode == "bright") mode_ = static_cast<int>(Mode::Bright);
    else if (mode == "fail") mode_ = static_cast<int>(Mode::Fail);
    else return Err("face_detector: expected \"none\", \"bright\" or \"fail\"");
    return Ok();
}

}  // namespace vantle::platform::sim
