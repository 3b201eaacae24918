// The simulated machine's cameras: devices with formats and frame-rate ranges showing a
// pattern, capture sessions that deliver pictures on the delegate's queue at the
// active mode's rate of the machine's clock, the two notifications (runtime error,
// disconnect), the camera permission, and faults for every failure the daemon's camera
// code tells apart.
//
// Scenario keys: "cameras" (replaces the list; each {"id", "name", "default", "pattern",
// "formats": [{"width", "height", "subtype", "rates": [[min, max], ...]}]}; without
// formats a camera has 1280x720 '420v' at 1-30 fps) and "permissions": {"camera": bool
// or status 0 to 3}.
//
// Control ops: camera.add {camera}, camera.unplug / camera.plug {"id"} (no id: the
// first camera), camera.permission {"status", "answer": "grant" | "deny" | "none" |
// "late", "after_ms"}, camera.fault {faults, below; replaces them all}, camera.error
// {"code"} (a runtime error notification to every running session; a null code sends
// one without an error), camera.size {"width", "height"} (running sessions' pictures
// change size; null width: back to the mode's), camera.stats.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/audio.h"
#include "platform/camera.h"
#include "platform/sim/patterns.h"
#include "platform/sim/sim_clock.h"
#include "util/result.h"

namespace vantle::platform::sim {

struct CameraFormatSpec {
    std::int32_t width = 1280;
    std::int32_t height = 720;
    std::string subtype = "420v";
    std::vector<std::pair<double, double>> rates{{1.0, 30.0}};
};

struct CameraSpec {
    std::string id = "cam-1";
    std::optional<std::string> name = std::string("Sim Cam");  // none: nil
    bool is_default = false;
    Pattern pattern;
    std::vector<CameraFormatSpec> formats{CameraFormatSpec{}};
};

struct CameraFaults {
    // `deviceInputWithDevice:error:` fails with this code (0: nil without an error).
    std::optional<std::int64_t> input_error;
    bool cannot_add_input = false;
    bool cannot_add_output = false;
    // `lockForConfiguration:` fails (with this code when set).
    bool lock_fails = false;
    std::optional<std::int64_t> lock_error;
    // Running sessions deliver no pictures; with `not_running` they also report that
    // they do not run.
    bool silent = false;
    bool not_running = false;
    // Pictures come planar ('420v'), with bytes per row below width * 4, with padding
    // at each row's end, or one pixel larger each way.
    bool planar = false;
    bool short_rows = false;
    std::uint32_t row_padding = 0;
    bool odd = false;
    // The discovery session is nil; no default device.
    bool no_discovery = false;
    bool no_default = false;
};

struct CameraScenario {
    std::optional<std::vector<CameraSpec>> cameras;
    std::optional<std::uint64_t> permission;
};

Result<CameraSpec> camera_spec_from_json(const json::Json& v);
// The scenario's "cameras" and "permissions.camera".
Result<CameraScenario> camera_scenario_from_json(const json::Json& scenario);
Result<CameraFaults> camera_faults_from_json(const json::Json& v);

class SimCameras final : public CameraSystem, public std::enable_shared_from_this<SimCameras> {
public:
    static std::shared_ptr<SimCameras> create(std::shared_ptr<SimClock> clock);
    ~SimCameras() override;

    // ---- The machine ---------------------------------------------------------------
    void add_camera(CameraSpec spec);  // replaces one with the same id
    void clear_cameras();
    // False when there is no such camera. Unplugging disconnects its running sessions.
    bool unplug(std::optional<std::string> id);
    bool plug(std::optional<std::string> id);
    void set_faults(CameraFaults f);
    void set_permission(std::uint64_t status);
    // "grant", "deny", "none" (never answers) or "late" (grants after `after_ms`).
    void set_permission_answer(std::string answer, std::uint32_t after_ms = 10000);
    // Running sessions report a runtime error (none: a notification without an error).
    void runtime_error(std::optional<std::int64_t> code);
    // Running sessions' pictures come at this size (none: the mode's size again).
    void set_picture_size(std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

    struct Stats {
        std::uint64_t sessions_running = 0;
        std::uint64_t pictures = 0;  // delivered to delegates
        std::uint64_t opens = 0;     // device inputs made
    };
    Stats stats() const;

    void apply(CameraScenario scenario);
    Result<json::Json> control(const std::string& op, const json::Json& request);

    // The camera half of the media permission.
    std::uint64_t authorization_status() const;
    void request_access(std::function<void(bool granted)> completion);

    // ---- CameraSystem --------------------------------------------------------------
    bool has_device_type(std::string_view symbol) const override;
    std::optional<std::vector<DeviceRef>> discovery_session_devices(
        const std::vector<std::string>& device_types) const override;
    std::vector<DeviceRef> devices_with_media_type_video() const override;
    DeviceRef default_video_device() const override;
    DeviceRef device_with_unique_id(const std::string& unique_id) const override;
    std::shared_ptr<DeviceInput> device_input(const DeviceRef& device, ErrorRef& error) const override;
    std::shared_ptr<CaptureSession> make_session() const override;
    std::shared_ptr<VideoDataOutput> make_video_data_output() const override;
    QueueRef make_serial_queue(std::string label, bool user_interactive) const override;
    void add_observers(const std::shared_ptr<CameraDelegate>& observer, const std::shared_ptr<CaptureSession>& session,
                       const DeviceRef& device) override;
    void remove_observer(const std::shared_ptr<CameraDelegate>& observer) override;

    struct Core;

private:
    explicit SimCameras(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

// The machine's media permission: the microphone's from the sound, the camera's from
// the cameras.
std::shared_ptr<MediaAuthorization> combined_media_access(std::shared_ptr<MediaAuthorization> microphone,
                                                          std::shared_ptr<SimCameras> cameras);

}  // namespace vantle::platform::sim
