// The face-centred camera panel of vertical exports: gray frames of the camera
// recording sampled through the encoder program (2 a second, at most 120), the
// platform's face detector on each, the largest face of every frame, and the medians
// of their positions and sizes. The export waits a bounded time for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/child_job.h"
#include "editing/export_graph.h"
#include "platform/face_detector.h"

namespace vantle::editing {

struct FaceCropRequest {
    std::string encoder;
    std::string camera;
    double start = 0;  // seconds into the camera recording (at least 0)
    double length = 0;
    std::uint32_t width = 320;
    std::uint32_t height = 0;
};

// The running sampler, so the waiting export can kill it when it gives up.
struct FaceCropChildSlot {
    std::mutex mu;
    Child* child = nullptr;  // the worker's own, present only while it reads
};

// The sampler's arguments.
std::vector<std::string> face_sample_args(const FaceCropRequest& req);

// A face box in the top-left convention.
FaceEstimate face_from_box(const platform::FaceBox& box);
// Among the usable boxes (finite, centre inside, positive size) the largest; the later
// one of equal areas.
std::optional<FaceEstimate> largest_face(const std::vector<FaceEstimate>& boxes);
// The medians over the frames' faces; none with fewer than 3 frames or faces in fewer
// than a fifth of them.
std::optional<FaceEstimate> median_face(const std::vector<std::vector<FaceEstimate>>& frames);

// The whole search on the calling thread (none on any failure).
std::optional<FaceEstimate> face_centred_crop(const FaceCropRequest& req, const std::atomic<bool>& give_up,
                                              FaceCropChildSlot& slot, platform::FaceDetector& detector);

// Runs the search on a "facecrop" thread and waits at most `deadline`; on time-out
// gives up, kills the sampler and answers none with `timed_out` set.
std::optional<FaceEstimate> search_face_with_deadline(FaceCropRequest req, std::chrono::milliseconds deadline,
                                                      std::shared_ptr<platform::FaceDetector> detector,
                                                      bool& timed_out);

}  // namespace vantle::editing
