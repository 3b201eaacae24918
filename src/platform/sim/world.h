// The simulated machine (`sim::World`): displays, windows, shareable content, screen
// capture streams and their frames, the screens' extended dynamic range and the
// screen-recording permission, for everything that has no Linux counterpart here.
//
// The world holds its state under its own mutex and never calls into the daemon while
// holding it. Windows can be bound to real processes (by name or pid): such a window
// exists while its process runs, and gets a new number when the process is replaced.
// Frames are functions of the stream's frame index (see patterns.h); modifiers change
// their timing and shape, and faults make any answer late, missing or a refusal.
//
// Three ways to drive it: directly (tests), a scenario (`load_scenario`, the JSON file
// named by VANTLE_SIM_WORLD), and control requests (`control`, the line-JSON socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/platform.h"
#include "platform/sim/patterns.h"
#include "platform/sim/sim_clock.h"
#include "util/result.h"

namespace vantle::platform::sim {

class SimGpu;
class SimAudio;
class SimCameras;
class SimFaces;
class SimInput;

struct DisplaySpec {
    std::uint32_t id = 1;
    Rect bounds{0, 0, 1920, 1080};  // points, global display coordinates
    double scale = 1.0;             // pixels per point
    bool main = false;
    bool builtin = false;
    double refresh_hz = 60.0;        // how often its picture changes
    double headroom = 1.0;           // extended dynamic range shown right now
    double potential_headroom = 1.0;
    bool shareable = true;           // listed in the shareable content
    bool has_mode = true;            // its current mode can be read
};

struct WindowSpec {
    // Owner. A process name or pid binds the window to running processes (one window
    // per running process of that name); a fixed pid does not (system windows).
    std::optional<std::string> owner_process;
    std::optional<std::uint32_t> owner_pid;
    std::optional<std::uint32_t> fixed_pid;
    std::optional<std::string> owner_name;  // the listed owner name (default: process name)
    std::string title;
    Rect bounds{0, 0, 1280, 720};
    std::int64_t layer = 0;
    double alpha = 1.0;
    bool onscreen = true;
    bool desktop = false;  // a desktop element
    bool shareable = true;  // listed in the shareable content
    std::optional<std::uint32_t> number;
    // A window dictionary handed over exactly as given (any shape, for malformed
    // entries); the other fields are then unused.
    std::optional<json::Json> raw;
};

// Timing and shape of the frames of every stream.
struct Modifiers {
    std::optional<double> rate_hz;    // source rate (default: the display's refresh)
    double jitter_ms = 0.0;           // presentation times move by up to this much
    std::uint32_t stall_every = 0;    // after every N frames ...
    double stall_ms = 0.0;            // ... the source pauses this long
    std::uint32_t burst_every = 0;    // every N frames ...
    std::uint32_t burst_count = 0;    // ... this many come at the same instant
    bool odd_size = false;            // one more pixel in each direction than asked
    std::uint32_t row_padding = 0;    // extra bytes at the end of each row
    std::uint32_t incomplete_every = 0;    // frame status "idle" on every Nth frame
    std::uint32_t invalid_time_every = 0;  // no valid presentation time on every Nth
    std::uint32_t no_image_every = 0;      // no image on every Nth
    std::uint32_t other_type_every = 0;    // an audio sample in place of every Nth
    std::uint32_t lock_fail_every = 0;     // the pixels cannot be locked on every Nth
    bool no_attachments = false;           // samples without attachments
    std::optional<std::uint32_t> pixel_format;  // frames come in this format
};

// When and how the system answers.
struct Answer {
    enum class Mode { Now, After, Never };
    Mode mode = Mode::Now;
    std::chrono::milliseconds after{0};
    std::optional<NSError> error;
};

struct Faults {
    Answer shareable_content;
    std::optional<NSError> add_output_error;
    Answer start;
    bool start_error_hdr_only = false;  // the start error applies to HDR streams only
    Answer stop;
    bool window_list_fails = false;
    bool display_list_fails = false;
    bool appkit_missing = false;
    bool screen_class_missing = false;
    bool hdr_unsupported = false;
    bool aspect_unsupported = false;
    bool pointer_unreadable = false;
    bool stop_on_loss = false;  // a stream whose window or display went away stops
};

struct StreamStats {
    std::uint64_t id = 0;
    bool running = false;
    ContentFilter filter;
    StreamConfiguration config;
    std::uint64_t frames_produced = 0;
    std::uint64_t frames_skipped = 0;
};

class World {
public:
    struct Options {
        bool manual_time = false;
        std::shared_ptr<ProcessTable> processes;  // default: this machine's, narrowed by VANTLE_SIM_PROCESS_SCOPE
        std::shared_ptr<SystemInfo> system;       // default: this machine's
    };

    // An empty machine: no display, no window, permission granted.
    static std::shared_ptr<World> create(Options options);
    // One 1920x1080 main display at scale 1 showing the counter pattern.
    static std::shared_ptr<World> create_default(Options options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The platform bundle backed by this world.
    std::shared_ptr<const Platform> platform() const;
    std::shared_ptr<SimClock> clock() const;
    // The machine's GPU accelerators and their clients.
    std::shared_ptr<SimGpu> gpu() const;
    // The machine's sound: tones, microphones, process taps (see audio.h).
    std::shared_ptr<SimAudio> audio() const;
    // The machine's cameras and the camera permission (see camera.h).
    std::shared_ptr<SimCameras> cameras() const;
    // The face detector (see faces.h).
    std::shared_ptr<SimFaces> faces() const;
    // The keyboard and mouse behind the event tap, and their two permissions.
    std::shared_ptr<SimInput> input() const;
    // Manual time: moves the clock, producing what falls due. Real time: sleeps.
    void advance(std::chrono::nanoseconds d) const;

    // The machine.
    void add_display(DisplaySpec d);
    bool remove_display(std::uint32_t id);
    bool set_headroom(std::uint32_t id, double current, double potential);
    // Returns the window's number (0 for a process-bound window whose process is not
    // running yet).
    std::uint32_t add_window(WindowSpec w);
    bool close_window(std::uint32_t number);
    bool resize_window(std::uint32_t number, double width, double height);
    bool move_window(std::uint32_t number, double x, double y);
    // Puts the window in front of all others (as a click on it does).
    bool raise_window(std::uint32_t number);
    // Shows the window or takes it off the screen (minimised, unmapped), leaving it listed.
    bool set_window_onscreen(std::uint32_t number, bool onscreen);
    // The number of the first window with that title (0 when there is none).
    std::uint32_t window_number(const std::string& title) const;
    void add_application(SCRunningApplication app);
    void set_pattern(Pattern p);
    void set_modifiers(Modifiers m);
    void set_faults(Faults f);
    Faults faults() const;
    // Revoking the permission stops every running stream with the refusal code.
    void set_screen_permission(bool granted);
    void set_pointer(std::optional<Point> p);
    // Every running stream stops with this error.
    void stop_streams(const NSError& error);

    // Observation.
    std::uint64_t frames_produced() const;
    std::uint64_t frames_skipped() const;
    // Processor time spent drawing the streams' pictures so far.
    std::uint64_t draw_cpu_ns() const;
    // Bytes the streams' drawing buffers hold now (resident: each is written whole).
    std::uint64_t draw_bytes() const;
    std::vector<StreamStats> streams() const;
    // The primitive calls made so far, oldest first (at most the last 4096).
    std::vector<json::Json> call_log() const;
    void clear_call_log();

    // A scenario object (see the platform layer notes); unknown keys are left alone.
    Status load_scenario(const json::Json& scenario);
    // One control request {"op": ..., ...}; the answer {"ok":true,...} or
    // {"ok":false,"error":...}.
    json::Json control(const json::Json& request);
    using ControlOp = std::function<Result<json::Json>(const json::Json& request)>;
    // Adds an operation (other facilities of the machine add theirs).
    void add_control_op(std::string name, ControlOp op);

    struct Core;

private:
    explicit World(std::shared_ptr<Core> core);
    void clear_displays();
    ControlOp control_op(const std::string& name) const;
    std::shared_ptr<Core> core_;
};

// Readers of the scenario's records (also used by control requests).
Result<DisplaySpec> display_spec_from_json(const json::Json& v, const SystemInfo& sys);
Result<WindowSpec> window_spec_from_json(const json::Json& v, const SystemInfo& sys);
Result<Modifiers> modifiers_from_json(const json::Json& v);
Result<Faults> faults_from_json(const json::Json& v);

json::Json config_to_json(const StreamConfiguration& c);
json::Json filter_to_json(const ContentFilter& f);
std::string fourcc_text(std::uint32_t code);

}  // namespace vantle::platform::sim
