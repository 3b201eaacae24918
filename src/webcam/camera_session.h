// One open camera: finds the device, picks a capture mode near a picture height and a
// frame rate, asks for 8-bit BGRA pictures and hands them, one at a time, to the one
// thread that opened the session. The system's delegate never waits: a full channel
// (4 pictures) drops the picture and counts it.
//
// Threads: `open_camera`, `receive_camera_frame` and `stop_camera` run on the owning
// thread only; the delegate runs on the session's serial queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/platform.h"
#include "webcam/camera_error.h"

namespace vantle::webcam {

// One picture: tight rows of width * 4 BGRA bytes, top to bottom.
struct CameraFrame {
    std::vector<std::uint8_t> pixels;
    // Milliseconds from the session's time origin to the picture's arrival.
    std::uint64_t timestamp_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One candidate capture mode.
struct CameraMode {
    std::uint32_t index = 0;
    std::int32_t width = 0, height = 0;
    std::uint32_t rate_num = 0, rate_den = 1000;
    std::uint8_t pixel_class = 2;
};

// Lower is better: '420v'/'420f' 0, '2vuy'/'yuvs' 1, 'jpeg'/'dmb1' 3, others 2.
std::uint8_t pixel_class_of(std::uint32_t media_subtype);
// The rate as a whole number: (num + den / 2) / den.
std::uint32_t mode_rounded_rate(const CameraMode& m);
// Whether `a` is a better choice than `b` for the target height and rate.
bool camera_mode_is_better(const CameraMode& a, const CameraMode& b, std::uint32_t target_height, std::uint32_t fps);

// The candidates of a device's formats, each with the frame duration to apply.
struct ModeCandidate {
    CameraMode mode;
    std::size_t format_index = 0;
    platform::CMTime duration{};
};
std::vector<ModeCandidate> camera_mode_candidates(const std::vector<platform::CaptureDeviceFormat>& formats,
                                                  std::uint32_t fps);
// The chosen candidate's position, none when no candidate is eligible (a size above 0
// and at least 5 fps).
std::optional<std::size_t> choose_camera_mode(const std::vector<ModeCandidate>& candidates,
                                              std::uint32_t target_height, std::uint32_t fps);

struct CameraInfo {
    std::string id;
    std::string name;
};
std::vector<platform::DeviceRef> discover_cameras(const platform::CameraSystem& cameras);
// Unique id and display name (invalid UTF-8 replaced; an empty name becomes "Camera").
CameraInfo camera_identity(const platform::CaptureDevice& device);
// The `list_cameras` reply: [{"id", "name"}], cameras without an id left out.
json::Json list_cameras_json(const platform::Platform& p);

class CameraSession;

struct OpenedCamera {
    std::unique_ptr<CameraSession> session;
    std::optional<CameraError> error;
};
// Waits for the permission (8 s) and the first picture (6 s).
OpenedCamera open_camera(std::shared_ptr<const platform::Platform> p, const std::optional<std::string>& device_id,
                         std::uint32_t target_height, std::uint32_t fps, platform::Clock::MonoTime time_origin);

// A picture, an error, or neither (nothing came in time).
struct CameraReceive {
    std::optional<CameraFrame> frame;
    std::optional<CameraError> error;
};

class CameraSession {
public:
    ~CameraSession();
    CameraSession(const CameraSession&) = delete;
    CameraSession& operator=(const CameraSession&) = delete;

    const std::string& device_name() const { return device_name_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    float fps() const { return fps_; }
    std::uint64_t dropped() const;

    // `timeout_ns` below one second. The first call returns the open's first picture.
    CameraReceive receive(std::uint32_t timeout_ns);
    // Gives a picture's buffer back for the next picture (no allocation per picture).
    void recycle(std::vector<std::uint8_t>&& pixels);
    // Ends the session; it cannot be used afterwards (also done on destruction).
    void stop();

    struct Parts;

private:
    friend OpenedCamera open_camera(std::shared_ptr<const platform::Platform>, const std::optional<std::string>&,
                                    std::uint32_t, std::uint32_t, platform::Clock::MonoTime);
    CameraSession() = default;
    CameraReceive probe(CameraReceive got);

    std::shared_ptr<const platform::Platform> platform_;
    std::unique_ptr<Parts> parts_;
    std::string device_name_;
    std::optional<CameraFrame> pending_;
    platform::Clock::MonoTime last_probe_{};
    std::uint32_t width_ = 0, height_ = 0;
    float fps_ = 0.0f;
};

// The free-function forms the recorder and the preview use.
inline CameraReceive receive_camera_frame(CameraSession& s, std::uint32_t timeout_ns) { return s.receive(timeout_ns); }
inline void stop_camera(CameraSession& s) { s.stop(); }

}  // namespace vantle::webcam
