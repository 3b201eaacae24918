// Screen capture at the system's own call boundary: the display services (active
// displays, bounds, modes, pointer, permission, and the screens' extended dynamic
// range), the shareable content, content filters, stream configurations, streams with
// their completion handlers, and the sample and pixel buffers that frames arrive in.
//
// Completion handlers and sample callbacks are always called on threads of the
// implementation, never on the caller's thread; they may come at once, late or never.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"

namespace vantle::platform {

struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool operator==(const Rect&) const = default;
};

struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct PixelSize {
    std::size_t width = 0;
    std::size_t height = 0;
    bool operator==(const PixelSize&) const = default;
};

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d));
}

// Pixel formats of frames.
inline constexpr std::uint32_t kPixelFormat32BGRA = fourcc('B', 'G', 'R', 'A');
inline constexpr std::uint32_t kPixelFormat64RGBAHalf = fourcc('R', 'G', 'h', 'A');
inline constexpr std::uint32_t kPixelFormat420BiPlanarVideoRange = fourcc('4', '2', '0', 'v');

inline constexpr const char* kColorSpaceExtendedLinearSRGB = "kCGColorSpaceExtendedLinearSRGB";

// ---------------------------------------------------------------------------------
// Displays (CoreGraphics) and screens (AppKit).

// One screen as AppKit describes it.
struct ScreenDescription {
    // The screen's device description; its "NSScreenNumber" is the display number
    // (when it is there and a number).
    json::Json device_description = json::Json::object();
    double maximum_extended_dynamic_range = 1.0;            // shown right now
    double maximum_potential_extended_dynamic_range = 1.0;  // the panel's potential
};

class DisplayServer {
public:
    virtual ~DisplayServer() = default;
    // At most `max_displays` active display numbers, or none when the query fails.
    virtual std::optional<std::vector<std::uint32_t>> active_display_list(
        std::uint32_t max_displays) const = 0;
    virtual std::uint32_t main_display_id() const = 0;
    // Bounds in global display coordinates (points).
    virtual Rect display_bounds(std::uint32_t display) const = 0;
    // Pixel size of the display's current mode, or none when no mode can be read.
    virtual std::optional<PixelSize> display_mode_pixel_size(std::uint32_t display) const = 0;
    // Pixels wide and high as the display reports them without a mode.
    virtual PixelSize display_pixels(std::uint32_t display) const = 0;
    virtual bool display_is_builtin(std::uint32_t display) const = 0;
    // The pointer position in global display coordinates; none when no event could be
    // made to read it from.
    virtual std::optional<Point> pointer_location() const = 0;
    // Screen-recording permission: the silent check and the request.
    virtual bool preflight_screen_capture_access() const = 0;
    virtual bool request_screen_capture_access() const = 0;
    // Loads the windowing toolkit (asked once per process); false when it is missing.
    virtual bool load_appkit() const = 0;
    // The toolkit's screens, in its order; none when the screen class is missing.
    virtual std::optional<std::vector<ScreenDescription>> screens() const = 0;
};

// ---------------------------------------------------------------------------------
// Shareable content, filters and streams (ScreenCaptureKit).

// An error object as the capture framework reports it.
struct NSError {
    std::int64_t code = 0;
    std::string localized_description;
};
using ErrorRef = std::optional<NSError>;

inline constexpr std::int64_t kSCStreamErrorUserDeclined = -3801;
inline constexpr std::int64_t kSCStreamErrorFailedToStart = -3802;
inline constexpr std::int64_t kSCStreamErrorNoCaptureSource = -3815;
inline constexpr std::int64_t kSCStreamErrorRemovingStream = -3816;

struct SCDisplay {
    std::uint32_t display_id = 0;
    std::int64_t width = 0;   // points
    std::int64_t height = 0;  // points
    Rect frame;
};

struct SCRunningApplication {
    std::int32_t process_id = 0;
    std::string bundle_identifier;
    std::string application_name;
};

struct SCWindow {
    std::uint32_t window_id = 0;
    Rect frame;
    std::string title;
    std::optional<SCRunningApplication> owning_application;
    std::int64_t window_layer = 0;
    bool on_screen = true;
};

struct ShareableContent {
    std::vector<SCDisplay> displays;
    std::vector<SCRunningApplication> applications;
    std::vector<SCWindow> windows;
};

struct ContentFilter {
    enum class Kind { DisplayExcludingWindows, DisplayExcludingApplications, DesktopIndependentWindow };
    Kind kind = Kind::DisplayExcludingWindows;
    std::uint32_t display_id = 0;                          // display filters
    std::vector<std::uint32_t> excluded_windows;           // DisplayExcludingWindows
    std::vector<SCRunningApplication> excluded_applications;  // DisplayExcludingApplications
    std::vector<std::uint32_t> excepted_windows;           // DisplayExcludingApplications
    std::uint32_t window_id = 0;                           // DesktopIndependentWindow

    static ContentFilter display_excluding_windows(const SCDisplay& display,
                                                   std::vector<std::uint32_t> windows);
    static ContentFilter display_excluding_applications(
        const SCDisplay& display, std::vector<SCRunningApplication> applications,
        std::vector<std::uint32_t> excepting_windows);
    static ContentFilter desktop_independent_window(const SCWindow& window);
};

// A media time: value / timescale seconds.
struct CMTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;
};
inline constexpr std::uint32_t kCMTimeFlagsValid = 1;

inline CMTime cm_time_make(std::int64_t value, std::int32_t timescale) {
    return CMTime{value, timescale, kCMTimeFlagsValid, 0};
}

struct StreamConfiguration {
    std::size_t width = 1920;
    std::size_t height = 1080;
    CMTime minimum_frame_interval{};
    std::uint32_t pixel_format = kPixelFormat32BGRA;
    std::int64_t queue_depth = 3;
    bool shows_cursor = true;
    bool scales_to_fit = false;
    bool preserves_aspect_ratio = false;
    std::optional<Rect> source_rect;
    std::int64_t capture_dynamic_range = 0;  // 0: SDR; 1: HDR of the local display
    std::string color_space_name;
};

// Setters that not every system version has.
enum class ConfigSelector { SetPreservesAspectRatio, SetCaptureDynamicRange };

// The pixels of one frame. The base address is only valid while locked.
class PixelBuffer {
public:
    virtual ~PixelBuffer() = default;
    virtual std::uint32_t pixel_format() const = 0;
    virtual bool is_planar() const = 0;
    // False when the buffer cannot be locked.
    virtual bool lock_base_address_read_only() = 0;
    virtual void unlock_base_address() = 0;
    virtual std::size_t width() const = 0;
    virtual std::size_t height() const = 0;
    virtual std::size_t bytes_per_row() const = 0;
    // Null unless locked (and for a buffer without memory).
    virtual const std::uint8_t* base_address() const = 0;
    // The fourth byte of a 32-bit pixel is padding, not alpha (an X server's depth-24
    // pictures leave it undefined): every pixel is opaque whatever that byte holds.
    virtual bool alpha_is_padding() const { return false; }
};

// The per-frame information key of a sample's attachments, and its values.
inline constexpr const char* kSCStreamFrameInfoStatus = "SCStreamFrameInfoStatus";
inline constexpr std::int64_t kSCFrameStatusComplete = 0;
inline constexpr std::int64_t kSCFrameStatusIdle = 1;

class SampleBuffer {
public:
    virtual ~SampleBuffer() = default;
    // The sample attachments array (its elements are dictionaries), or null.
    virtual const json::Json* sample_attachments() const = 0;
    virtual CMTime presentation_time_stamp() const = 0;
    // The image, or null when the sample carries none.
    virtual PixelBuffer* image_buffer() const = 0;
};

inline constexpr std::int64_t kSCStreamOutputTypeScreen = 0;
inline constexpr std::int64_t kSCStreamOutputTypeAudio = 1;

// What the daemon gives a stream as its output and its delegate.
class StreamOutput {
public:
    virtual ~StreamOutput() = default;
    // Called on the output's sample-handler queue, one sample at a time.
    virtual void stream_did_output_sample_buffer(const SampleBuffer& sample,
                                                 std::int64_t type) = 0;
    // Called on a queue of the system when the stream ended by itself.
    virtual void stream_did_stop_with_error(const ErrorRef& error) = 0;
};

// A serial dispatch queue.
class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    virtual const std::string& label() const = 0;
};
using QueueRef = std::shared_ptr<DispatchQueue>;

using CompletionHandler = std::function<void(const ErrorRef&)>;

class Stream {
public:
    virtual ~Stream() = default;
    // The stream keeps the output while it is added.
    virtual ErrorRef add_stream_output(std::shared_ptr<StreamOutput> output, std::int64_t type,
                                       QueueRef sample_handler_queue) = 0;
    virtual ErrorRef remove_stream_output(const std::shared_ptr<StreamOutput>& output,
                                          std::int64_t type) = 0;
    virtual void start_capture(CompletionHandler completion) = 0;
    virtual void stop_capture(CompletionHandler completion) = 0;
    // An empty handler means none.
    virtual void update_configuration(const StreamConfiguration& config,
                                      CompletionHandler completion) = 0;
    virtual void update_content_filter(const ContentFilter& filter,
                                       CompletionHandler completion) = 0;
};

class ScreenCaptureKit {
public:
    virtual ~ScreenCaptureKit() = default;
    using ContentHandler =
        std::function<void(std::shared_ptr<const ShareableContent>, const ErrorRef&)>;
    virtual void get_shareable_content(ContentHandler completion) const = 0;
    // The delegate is held weakly, as the framework does.
    virtual std::shared_ptr<Stream> make_stream(const ContentFilter& filter,
                                                const StreamConfiguration& config,
                                                std::weak_ptr<StreamOutput> delegate) const = 0;
    // Whether a fresh stream configuration answers to the setter.
    virtual bool configuration_responds_to(ConfigSelector selector) const = 0;
    virtual QueueRef make_serial_queue(std::string label, bool user_interactive) const = 0;
    // The current time of the host clock.
    virtual CMTime host_clock_time() const = 0;
};

}  // namespace vantle::platform
