// The screen capture stream of one capture run: which displays, applications and windows
// may be recorded, the content filter for a display (optionally a part of it, optionally
// leaving the program's own application out) or for one window, the output size, frame
// interval and pixel format, and the start and stop of the stream.
//
// Everything here runs on the calling thread (the capture thread) and waits, bounded,
// for the system: 8 s for the shareable content, 20 s for a game's window, 10 s for a
// start, 3 s for a stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/capture_output.h"
#include "capture/frame.h"
#include "capture/hdr.h"
#include "capture/window_wait.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle::capture {

struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;  // points from the display's corner
    bool operator==(const Region&) const = default;
};

// What a capture records.
struct CaptureTarget {
    enum class Kind : std::uint8_t { Window = 0, Monitor = 1, Hwnd = 2 };
    Kind kind = Kind::Monitor;
    std::uint32_t pid = 0;                 // Window: the game's process
    std::optional<std::uint32_t> display;  // Monitor
    std::optional<Region> region;          // Monitor
    std::optional<std::uint32_t> window;   // Hwnd: a window the user chose

    static CaptureTarget game(std::uint32_t pid);
    static CaptureTarget monitor(std::optional<std::uint32_t> display, std::optional<Region> region = {});
    static CaptureTarget hwnd(std::optional<std::uint32_t> window);
};

// "Window(123)", "Monitor(Some(1), None)", "Hwnd(Some(77))".
std::string target_debug(const CaptureTarget& t);

// What a start needs besides the filter.
struct StreamSource {
    enum class Kind { Display, Window };
    Kind kind = Kind::Display;
    std::optional<platform::Rect> source_rect;  // display: a part of it, in points
    double width = 0, height = 0;               // captured size in points
    double scale = 1.0;                         // pixels per point
    std::uint32_t display_id = 0;
    bool own_app_excluded = false;
    std::uint32_t window_id = 0;
};

// The stream and what it is made of, held together.
struct StreamRecord {
    std::shared_ptr<platform::Stream> stream;
    std::shared_ptr<CaptureOutput> output;
    platform::StreamConfiguration config;
    platform::QueueRef queue;
};

// One capture run's stream state, owned by the capture thread.
struct ScreenSession {
    ScreenSession(std::shared_ptr<const platform::Platform> platform, CaptureTarget target);
    ~ScreenSession();  // stops a stream it still holds
    ScreenSession(const ScreenSession&) = delete;
    ScreenSession& operator=(const ScreenSession&) = delete;

    std::shared_ptr<const platform::Platform> platform;
    std::optional<FrameChannel::Receiver> frames;
    std::optional<std::uint32_t> max_height;  // 0 or 1: no cap
    std::optional<std::uint32_t> window_id;
    std::optional<std::uint32_t> display_id;
    CaptureTarget target;
    platform::Clock::MonoTime last_check;
    platform::Clock::MonoTime last_hdr_check;
    std::optional<StreamRecord> stream;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 60;  // 1 … 240
    bool show_cursor = true;
    bool over = false;
    bool own_app_excluded = false;
    bool hdr_allowed = false;
    HdrMode hdr_mode = HdrMode::Off;
    GameWindowWatch game_windows;  // a game's capture: the windows it followed and judged
};

// A failed stream operation: the user's sentence and, for a refused start, the
// system's reason.
struct StreamError {
    std::string message;
    std::optional<std::string> cause;
    // The message followed by its cause after ": ".
    std::string with_causes() const;
};

class [[nodiscard]] StreamStatus {
public:
    StreamStatus() = default;
    StreamStatus(StreamError e) : error_(std::move(e)) {}
    StreamStatus(Error e) : error_(StreamError{std::move(e.message), {}}) {}
    bool ok() const { return !error_; }
    const StreamError& error() const { return *error_; }

private:
    std::optional<StreamError> error_;
};

// The shareable content, waited for at most 8 s.
Result<std::shared_ptr<const platform::ShareableContent>> query_shareable_content(const platform::Platform& p);
const platform::SCDisplay* find_sc_display(const platform::ShareableContent& content, std::uint32_t display);

struct DisplayFilter {
    platform::ContentFilter filter;
    std::size_t excluded = 0;  // applications left out
};
// A display filter; with `exclude_own`, the daemon, the program that started it and the
// product's own applications are left out.
DisplayFilter display_filter(const platform::Platform& p, const platform::ShareableContent& content,
                             const platform::SCDisplay& display, bool exclude_own);
// Whether a display filter made now for `display` would leave the daemon's own
// applications out: false when the machine offers none of them to leave out (as one
// that cannot tell which windows are whose does), or when the display is not shared.
bool own_app_left_out(const platform::Platform& p, std::uint32_t display);
// A filter for one window, with its window source.
Result<std::pair<platform::ContentFilter, StreamSource>> window_filter(const platform::Platform& p,
                                                                       const WindowEntry& window);

// The even output size in pixels of `width` × `height` points at `scale`, under the cap.
std::pair<std::uint32_t, std::uint32_t> output_size(double width, double height, double scale,
                                                    std::optional<std::uint32_t> max_height);

StreamStatus start_stream(ScreenSession& s, const platform::ContentFilter& filter, const StreamSource& source,
                          const HdrState& hdr);
StreamStatus open_stream(ScreenSession& s);
void stop_stream(ScreenSession& s);

}  // namespace vantle::capture
