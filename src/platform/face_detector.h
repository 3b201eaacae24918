// Face detection on one gray picture (Vision's face rectangles on macOS). On Linux the
// simulated machine answers, by the scenario key "face_detector": "none" (no face in
// any picture, the default), "bright" (one box around the pixels of 200 or more) or
// "fail" (every request fails).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

// A face box normalised to the picture, origin at the bottom left (Vision's convention).
struct FaceBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

class FaceDetector {
public:
    virtual ~FaceDetector() = default;
    // `gray` holds width x height bytes, rows of `width` bytes. The boxes in the
    // detector's order, or the system's error.
    virtual Result<std::vector<FaceBox>> detect(const std::uint8_t* gray, std::uint32_t width,
                                                std::uint32_t height) = 0;
};

}  // namespace vantle::platform
