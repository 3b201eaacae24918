// The simulated machine's face detector (see platform/face_detector.h): "none" finds no
// face, "bright" one box around the pixels of 200 or more, "fail" fails every request.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/face_detector.h"
#include "util/result.h"

namespace vantle::platform::sim {

class SimFaces final : public FaceDetector {
public:
    enum class Mode : int { None, Bright, Fail };
    Result<std::vector<FaceBox>> detect(const std::uint8_t* gray, std::uint32_t width,
                                        std::uint32_t height) override;
    // "none", "bright" or "fail".
    Status set_mode(std::string_view mode);

private:
    std::atomic<int> mode_{static_cast<int>(Mode::None)};
};

}  // namespace vantle::platform::sim
