/*
 * Finds one typical face position in a stretch of a camera recording. A detached worker runs the
 * encoder as a child process, collects its raw gray pictures from a pipe, passes them in turn to
 * the detector, and reduces the boxes to one face per picture and then to medians. The waiting
 * caller shares a stop flag, a mutex-guarded child pointer and a promise with that worker, so it
 * can leave at the deadline while the worker winds down.
 */
#include "editing/export_face.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <future>

#include <fmt/format.h>

#include "util/threads.h"

namespace vantle::editing {

namespace {

// Must agree with the 120 given to -frames:v in face_sample_args; it also sizes the read buffer.
constexpr std::size_t kMaxFaceFrames = 120;

// Needs at least one value. For 1, 2, 4, 9 the result is (2 + 4) / 2 = 3.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

}  // namespace

std::vector<std::string> face_sample_args(const FaceCropRequest& req) {
    std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-nostdin"};
    // Placed before -i, -ss seeks in the input; a start this close to zero needs no seek.
    if (req.start > 0.0005) {
        a.emplace_back("-ss");
        a.push_back(fmt::format("{:.3f}", req.start));
    }
    a.insert(a.end(), {"-i", req.camera, "-t", fmt::format("{:.3f}", req.length), "-an", "-sn", "-vf",
                       fmt::format("fps=2,scale={}:{}", req.width, req.height), "-pix_fmt", "gray", "-frames:v",
                       "120", "-f", "rawvideo", "-"});
    return a;
}

// Detector boxes are measured from the bottom, so the centre is flipped: y 0.6 with height 0.2 has
// its centre at 0.7 and gives cy 0.3.
FaceEstimate face_from_box(const platform::FaceBox& box) {
    return FaceEstimate{box.x + box.width * 0.5, 1.0 - (box.y + box.height * 0.5), box.width, box.height};
}

std::optional<FaceEstimate> largest_face(const std::vector<FaceEstimate>& boxes) {
    std::optional<FaceEstimate> best;
    for (const FaceEstimate& f : boxes) {
        if (!std::isfinite(f.cx) || !std::isfinite(f.cy) || !std::isfinite(f.w) || !std::isfinite(f.h)) continue;
        if (f.cx < 0 || f.cx > 1 || f.cy < 0 || f.cy > 1 || !(f.w > 0) || !(f.h > 0)) continue;
        if (!best || f.w * f.h >= best->w * best->h) best = f;
    }
    return best;
}

std::optional<FaceEstimate> median_face(const std::vector<std::vector<FaceEstimate>>& frames) {
    const std::size_t m = frames.size();
    if (m < 3) return std::nullopt;
    std::vector<double> cx, cy, w, h;
    for (const auto& boxes : frames) {
        if (auto f = largest_face(boxes)) {
            cx.push_back(f->cx), cy.push_back(f->cy), w.push_back(f->w), h.push_back(f->h);
        }
    }
    if (static_cast<double>(cx.size()) < 0.2 * static_cast<double>(m) || cx.empty()) return std::nullopt;
    // The four medians are taken separately, so the result need not equal a box found in one
    // frame.
    return FaceEstimate{median_of(cx), median_of(cy), median_of(w), median_of(h)};
}

std::optional<FaceEstimate> face_centred_crop(const FaceCropRequest& req, const std::atomic<bool>& give_up,
                                              FaceCropChildSlot& slot, platform::FaceDetector& detector) {
    if (req.width <= 1 || req.height <= 1) return std::nullopt;
    ChildCommand cmd(req.encoder);
    clean_child_env(cmd);
    cmd.args(face_sample_args(req));
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::null());
    auto started = cmd.guarded().spawn();
    if (!started.ok()) return std::nullopt;
    Child child = std::move(started).value();
    OwnedFd out = std::move(child.stdout_pipe());
    {
        std::lock_guard lock(slot.mu);
        slot.child = &child;
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(req.width) * req.height;
    std::string bytes;
    bytes.reserve(frame_bytes * kMaxFaceFrames);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    // Closing the pipe before the wait keeps a child that is still writing after a read error from
    // blocking on a full pipe.
    out.reset();
    {
        // The pointer is withdrawn under the lock before the wait, so the deadline thread cannot
        // signal a child that is already reaped.
        std::lock_guard lock(slot.mu);
        slot.child = nullptr;
    }
    auto exit = child.wait();
    // A failed sampler is tolerated once 3 full frames arrived, the least median_face accepts.
    if ((!exit.ok() || !exit->success()) && bytes.size() < frame_bytes * 3) return std::nullopt;
    const std::size_t count = std::min(bytes.size() / frame_bytes, kMaxFaceFrames);
    if (give_up.load()) return std::nullopt;
    std::vector<std::vector<FaceEstimate>> frames;
    for (std::size_t i = 0; i < count; ++i) {
        if (give_up.load()) return std::nullopt;
        auto boxes = detector.detect(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i * frame_bytes, req.width,
                                     req.height);
        if (!boxes.ok()) return std::nullopt;
        std::vector<FaceEstimate> faces;
        for (const platform::FaceBox& b : *boxes) faces.push_back(face_from_box(b));
        frames.push_back(std::move(faces));
    }
    return median_face(frames);
}

std::optional<FaceEstimate> search_face_with_deadline(FaceCropRequest req, std::chrono::milliseconds deadline,
                                                      std::shared_ptr<platform::FaceDetector> detector,
                                                      bool& timed_out) {
    timed_out = false;
    if (!detector) return std::nullopt;
    // Shared ownership, because the detached worker may still use these after this call has
    // returned.
    auto give_up = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<FaceCropChildSlot>();
    auto answer = std::make_shared<std::promise<std::optional<FaceEstimate>>>();
    auto future = answer->get_future();
    auto thread = spawn_named_thread("facecrop", [req = std::move(req), give_up, slot, answer, detector] {
        answer->set_value(face_centred_crop(req, *give_up, *slot, *detector));
    });
    if (!thread.ok()) return std::nullopt;
    thread->detach();
    if (future.wait_for(deadline) == std::future_status::ready) return future.get();
    timed_out = true;
    // The flag is set before the kill, so a worker woken by the end of the pipe finds it and skips
    // detection.
    give_up->store(true);
    std::lock_guard lock(slot->mu);
    if (slot->child) (void)slot->child->kill(SIGKILL);
    return std::nullopt;
}

}  // namespace vantle::editing
