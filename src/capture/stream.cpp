/*
 * Turns a capture target into a running ScreenCaptureKit stream and takes it down again.
 * `open_stream` resolves the target to a content filter and a source size, picks HDR or 8-bit, and
 * hands both to `start_stream`, which configures the stream and waits for the system's answer. The
 * system answers through callbacks, so each request blocks on an `AnswerSlot` with its own
 * deadline. `start_stream` replaces the session's stream and frame receiver only after a
 * successful start, so a failed attempt leaves them as they were. A failed HDR start is followed
 * by an 8-bit one.
 */
#include "capture/stream.h"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "core/answer_slot.h"
#include "capture/capture_flags.h"
#include "capture/displays.h"
#include "game_fixes/flags.h"
#include "core/log.h"
#include "platform/user_texts.h"

namespace vantle::capture {

namespace {

using namespace std::chrono_literals;
using platform::system_text;

constexpr const char* kNoContentAnswer = "macOS did not answer which windows can be recorded";
constexpr const char* kDisplayNotShared = "macOS would not share that display";
constexpr const char* kWindowNotShared = "macOS would not share that window";
constexpr const char* kStartNotAnswered = "macOS did not start the screen capture";

std::string user(const char* sentence) { return std::string(system_text(sentence)); }

// f64 to u32 as a saturating conversion: fraction dropped, negative and NaN to 0.
std::uint32_t to_u32_sat(double v) {
    // Written as a negated test because every comparison with NaN is false, so NaN lands here too.
    // The range checks must come before the cast: converting an out-of-range double to an integer
    // is undefined in C++.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

std::string opt_u32(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : "None";
}

// The region of a display capture, when it is usable and not the whole display.
std::optional<Region> usable_region(const std::optional<Region>& region, double display_w, double display_h) {
    // An empty result makes `open_stream` record the whole display, so an unusable region is no
    // error.
    if (!region) return std::nullopt;
    const auto& r = *region;
    if (r.width < 64 || r.height < 64) return std::nullopt;
    // Sizes are rounded down to even before the bounds check: a region 1921 wide at x = 0 becomes
    // 1920 and still fits a display of 1920.
    const std::uint32_t ew = r.width & ~1u;
    const std::uint32_t eh = r.height & ~1u;
    const std::uint32_t dw = to_u32_sat(display_w);
    const std::uint32_t dh = to_u32_sat(display_h);
    // Added in 64 bits, so a large offset plus a size can't wrap around and pass as being inside
    // the display.
    const std::uint64_t right = static_cast<std::uint64_t>(r.x) + ew;
    const std::uint64_t bottom = static_cast<std::uint64_t>(r.y) + eh;
    if (right > std::numeric_limits<std::uint32_t>::max() || right > dw) return std::nullopt;
    if (bottom > std::numeric_limits<std::uint32_t>::max() || bottom > dh) return std::nullopt;
    // The rounding can take one off a full-size region, so one missing unit still counts as the
    // whole display. On a display 1511 wide, a full-width region becomes 1510, which is not below
    // 1511 - 1.
    const std::uint32_t dw1 = dw > 0 ? dw - 1 : 0;
    const std::uint32_t dh1 = dh > 0 ? dh - 1 : 0;
    if (!(r.x != 0 || r.y != 0 || ew < dw1 || eh < dh1)) return std::nullopt;
    return Region{r.x, r.y, ew, eh};
}

}  // namespace

// Stores only the process id; the window is looked up when the stream opens, so the game need not
// show one yet.
CaptureTarget CaptureTarget::game(std::uint32_t pid) {
    CaptureTarget t;
    t.kind = Kind::Window;
    t.pid = pid;
    return t;
}

CaptureTarget CaptureTarget::monitor(std::optional<std::uint32_t> display, std::optional<Region> region) {
    CaptureTarget t;
    t.kind = Kind::Monitor;
    t.display = display;
    t.region = region;
    return t;
}

// An empty window number is accepted here and fails in `open_stream` with the same error as a
// closed window.
CaptureTarget CaptureTarget::hwnd(std::optional<std::uint32_t> window) {
    CaptureTarget t;
    t.kind = Kind::Hwnd;
    t.window = window;
    return t;
}

// Text for logs, for example "Monitor(Some(1), Some((0, 0, 640, 360)))", with the region as x, y,
// width, height.
std::string target_debug(const CaptureTarget& t) {
    switch (t.kind) {
        case CaptureTarget::Kind::Window: return fmt::format("Window({})", t.pid);
        case CaptureTarget::Kind::Hwnd: return "Hwnd(" + opt_u32(t.window) + ")";
        case CaptureTarget::Kind::Monitor: {
            std::string region = "None";
            if (t.region)
                region = fmt::format("Some(({}, {}, {}, {}))", t.region->x, t.region->y, t.region->width,
                                     t.region->height);
            return "Monitor(" + opt_u32(t.display) + ", " + region + ")";
        }
    }
    return {};
}

std::string StreamError::with_causes() const { return cause ? message + ": " + *cause : message; }

// Opens no stream. Both check times start at now, so the first periodic checks are not due at
// once; `start_stream` sets them again.
ScreenSession::ScreenSession(std::shared_ptr<const platform::Platform> p, CaptureTarget t)
    : platform(std::move(p)), target(t) {
    last_check = platform->clock->now();
    last_hdr_check = last_check;
}

// Destroying a session with a running stream can block for up to the 3 seconds `stop_stream`
// waits.
ScreenSession::~ScreenSession() {
    if (stream) stop_stream(*this);
}

// ---------------------------------------------------------------------------------

Result<std::shared_ptr<const platform::ShareableContent>> query_shareable_content(const platform::Platform& p) {
    (void)p.displays->main_display_id();
    using Answer = std::pair<std::shared_ptr<const platform::ShareableContent>, std::string>;
    // Carries either the content or, with a null pointer, the error text, so the waiting side can
    // tell a refusal from silence.
    AnswerSlot<Answer> slot;
    auto sender = slot.sender();
    // Taken before the request, so time spent inside the call counts towards the 8 seconds.
    const auto deadline = p.clock->now() + 8s;
    p.screen_capture->get_shareable_content(
        [sender](std::shared_ptr<const platform::ShareableContent> content, const platform::ErrorRef& err) {
            if (content)
                sender->send(Answer{std::move(content), {}});
            else
                sender->send(Answer{nullptr, stream_error_text(err)});
        });
    // Drops the local reference, leaving the handler's copy as the one that can still answer.
    sender.reset();
    Answer got;
    if (slot.wait(*p.clock, deadline, got) != AnswerSlot<Answer>::Outcome::Answered) return Err(user(kNoContentAnswer));
    if (!got.first) return Err(got.second);
    return got.first;
}

// The result points into `content.displays`, so it is valid only while the caller keeps that
// content alive and unchanged; null means the display is not among the shared ones.
const platform::SCDisplay* find_sc_display(const platform::ShareableContent& content, std::uint32_t display) {
    for (const auto& d : content.displays)
        if (d.display_id == display) return &d;
    return nullptr;
}

// Builds the filter for one display and reports how many applications it leaves out. That count
// can be 0 even with `exclude_own` set, when none of the listed applications is ours.
DisplayFilter display_filter(const platform::Platform& p, const platform::ShareableContent& content,
                             const platform::SCDisplay& display, bool exclude_own) {
    std::vector<platform::SCRunningApplication> left_out;
    if (exclude_own) {
        const std::uint32_t self = p.system->self_pid();
        const std::uint32_t parent = p.system->parent_pid();
        const std::string own(kProductIdentifier);
        for (const auto& app : content.applications) {
            const std::uint32_t pid = app.process_id < 0 ? 0 : static_cast<std::uint32_t>(app.process_id);
            const auto& bundle = app.bundle_identifier;
            // Matches this process, its parent, and the product's bundle identifier or anything
            // below it. The parent counts only above 1, since process 1 is the system's launchd,
            // which adopts orphaned processes. The dot test lets "<own>.helper" match but not
            // "<own>x", which merely shares the beginning.
            const bool ours = pid == self || (parent > 1 && parent == pid) || bundle == own ||
                              (bundle.size() > own.size() && bundle.compare(0, own.size(), own) == 0 &&
                               bundle[own.size()] == '.');
            if (ours) left_out.push_back(app);
        }
    }
    if (left_out.empty()) return DisplayFilter{platform::ContentFilter::display_excluding_windows(display, {}), 0};
    // Counted before the list is moved into the filter; afterwards its size can't be relied on.
    const std::size_t n = left_out.size();
    return DisplayFilter{platform::ContentFilter::display_excluding_applications(display, std::move(left_out), {}), n};
}

// Tells whether hiding would have an effect on this display, whatever the switch says now. It
// makes a fresh content query, so it can block for up to 8 seconds, and a failed query or an
// unshared display also answers false.
bool own_app_left_out(const platform::Platform& p, std::uint32_t display) {
    auto content = query_shareable_content(p);
    if (!content.ok()) return false;
    const auto* scd = find_sc_display(**content, display);
    return scd != nullptr && display_filter(p, **content, *scd, true).excluded > 0;
}

// The window must also appear in the system's shareable content; knowing its number is not enough.
// The size comes from the `window` passed in, in points, and the scale from the display that
// window lies on; `output_size` later multiplies the two.
Result<std::pair<platform::ContentFilter, StreamSource>> window_filter(const platform::Platform& p,
                                                                       const WindowEntry& window) {
    VANTLE_ASSIGN_OR_RETURN(auto content, query_shareable_content(p));
    // Points into `content`, which therefore has to stay alive until the filter is built below.
    const platform::SCWindow* found = nullptr;
    for (const auto& w : content->windows)
        if (w.window_id == window.number) found = &w;
    if (found == nullptr) return Err(user(kWindowNotShared));
    const auto displays = list_displays(p);
    const double scale =
        window_scale(display_of_window(window.x, window.y, window.width, window.height, displays));
    StreamSource src;
    src.kind = StreamSource::Kind::Window;
    src.width = window.width;
    src.height = window.height;
    src.scale = scale;
    src.window_id = window.number;
    return std::make_pair(platform::ContentFilter::desktop_independent_window(*found), src);
}

// Converts a size in points to the stream's pixels. 1512x982 at scale 2 gives 3024x1964; with a
// `max_height` of 1080 the width becomes 1080 * 3024 / 1964, rounded to 1663 and then cut to 1662,
// so the result is 1662x1080. The limit only shrinks: a smaller picture keeps its size.
std::pair<std::uint32_t, std::uint32_t> output_size(double width, double height, double scale,
                                                    std::optional<std::uint32_t> max_height) {
    // A zero, negative, infinite or NaN scale counts as 1, so it can't spoil the size.
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    auto at_least_one = [](double v) { return std::isnan(v) ? 1.0 : std::max(v, 1.0); };
    double w = std::round(at_least_one(width) * s);
    double h = std::round(at_least_one(height) * s);
    // A limit below 2 is ignored, since no even height above zero would fit it.
    if (max_height && *max_height >= 2 && h > static_cast<double>(*max_height)) {
        const double m = static_cast<double>(*max_height);
        // The width must be worked out before `h` is overwritten, as it needs the old height for
        // the ratio.
        w = std::round(m * w / h);
        h = m;
    }
    // Clearing the lowest bit rounds down to even, so an odd limit such as 1081 yields 1080; the
    // floor of 2 keeps a tiny source from ending at 0.
    auto even = [](double v) { return std::max<std::uint32_t>(to_u32_sat(v) & ~1u, 2); };
    return {even(w), even(h)};
}

// Everything is built in locals first and moved into the session only once the system has
// confirmed the start. Until then an error return leaves the session's fields untouched, which
// lets `open_stream` try again with other HDR settings. The call blocks for up to 10 seconds on
// the answer.
StreamStatus start_stream(ScreenSession& s, const platform::ContentFilter& filter, const StreamSource& source,
                          const HdrState& hdr) {
    const auto& p = *s.platform;
    const auto [width, height] = output_size(source.width, source.height, source.scale, s.max_height);

    auto [tx, rx] = FrameChannel::make(3);
    auto output = std::make_shared<CaptureOutput>(std::move(tx), s.fps, p.screen_capture,
                                                  p.system->available_processors());
    // Set before the output is attached to a stream, so the first frame already meets the right
    // HDR state.
    output->set_hdr(hdr);

    platform::StreamConfiguration config;
    // The stream may deliver up to twice the session's rate, capped at 240: 60 fps asks for 120,
    // 144 fps for 240. The output object gets the plain `s.fps`. The interval below is the
    // shortest gap between frames, not a promised rate.
    const std::uint32_t rate = std::min<std::uint32_t>(2 * s.fps, 240);
    config.width = width;
    config.height = height;
    config.minimum_frame_interval = platform::cm_time_make(1, static_cast<std::int32_t>(rate));
    config.pixel_format = platform::kPixelFormat32BGRA;
    config.queue_depth = 5;
    config.shows_cursor = s.show_cursor;
    config.scales_to_fit = true;
    // Asked first because this setter does not exist on every macOS release, and calling a missing
    // one would raise an exception.
    if (p.screen_capture->configuration_responds_to(platform::ConfigSelector::SetPreservesAspectRatio))
        config.preserves_aspect_ratio = true;
    if (source.kind == StreamSource::Kind::Display && source.source_rect) config.source_rect = source.source_rect;
    // Replaces the 8-bit format set above with half floats in extended linear sRGB, where values
    // above 1.0 can carry light brighter than SDR white. The output received the same `hdr` state,
    // and the two must agree, since it has to read the pixels in the format configured here.
    if (hdr.on) {
        config.capture_dynamic_range = 1;
        config.pixel_format = platform::kPixelFormat64RGBAHalf;
        config.color_space_name = platform::kColorSpaceExtendedLinearSRGB;
    }

    auto queue = p.screen_capture->make_serial_queue(std::string(kProductIdentifier) + ".capture",
                                                     game_fix_on("mmcss_capture"));
    auto stream = p.screen_capture->make_stream(filter, config, output);
    if (!stream) return Error{user(kStartNotAnswered)};
    // The output has to be attached before the capture starts, and a refusal ends the attempt
    // without touching the session.
    if (auto err = stream->add_stream_output(output, platform::kSCStreamOutputTypeScreen, queue))
        return Error{stream_error_text(err)};

    AnswerSlot<std::optional<std::string>> slot;
    auto sender = slot.sender();
    const auto deadline = p.clock->now() + 10s;
    stream->start_capture([sender](const platform::ErrorRef& err) {
        if (err)
            sender->send(stream_error_text(err));
        else
            sender->send(std::nullopt);
    });
    sender.reset();
    // Two levels of empty: no answer by the deadline shows in the wait's outcome, while an
    // answered but empty text means the start succeeded.
    std::optional<std::string> answer;
    if (slot.wait(*p.clock, deadline, answer) != AnswerSlot<std::optional<std::string>>::Outcome::Answered)
        return Error{user(kStartNotAnswered)};
    if (answer) return StreamError{"start screen capture", std::move(*answer)};

    write_log_line(fmt::format("capture: screencapturekit started at {}x{}, up to {} fps, {}", width, height, rate,
                               hdr.on ? "half float" : "BGRA"));
    // Nothing below can fail, so the session never ends up with a new stream beside old sizes or
    // identifiers.
    s.stream.reset();
    s.frames.reset();
    s.frames = std::move(rx);
    s.stream = StreamRecord{std::move(stream), std::move(output), config, std::move(queue)};
    s.width = width;
    s.height = height;
    // One of `window_id` and `display_id` is set and the other cleared, so a session that changes
    // from one kind of source to the other keeps no stale identifier. A window's filter holds that
    // window alone, so there is no own app to leave out.
    if (source.kind == StreamSource::Kind::Window) {
        s.window_id = source.window_id;
        s.display_id.reset();
        s.own_app_excluded = false;
    } else {
        s.window_id.reset();
        s.display_id = source.display_id;
        s.own_app_excluded = source.own_app_excluded;
    }
    // Both periods start anew, so time spent opening the stream doesn't make a check due
    // immediately.
    s.last_check = p.clock->now();
    s.last_hdr_check = s.last_check;
    s.over = false;
    return {};
}

// Each case below fills `filter` and `source` or returns an error before any stream is made. What
// follows the switch is the same for all targets: find the display that decides on HDR, try HDR if
// the mode asks for it, and otherwise or on failure start in 8-bit.
StreamStatus open_stream(ScreenSession& s) {
    const auto& p = *s.platform;
    platform::ContentFilter filter;
    StreamSource source;
    switch (s.target.kind) {
        case CaptureTarget::Kind::Hwnd: {
            std::optional<WindowEntry> w;
            if (s.target.window) w = find_window(p, *s.target.window);
            if (!w) return Error{"That window is no longer open"};
            write_log_line(fmt::format("capture: macOS screen session, window {}", w->number));
            VANTLE_ASSIGN_OR_RETURN(auto fs, window_filter(p, *w));
            filter = std::move(fs.first);
            source = fs.second;
            break;
        }
        case CaptureTarget::Kind::Window: {
            // Waits for the game to show a window, so a capture may be opened right after the
            // game's launch; running out of luck there returns that function's error.
            VANTLE_ASSIGN_OR_RETURN(WindowEntry w, wait_for_game_window(p, s.target.pid));
            write_log_line(fmt::format("capture: macOS window {} ({}x{} points, \"{}\") for pid {}", w.number,
                                       w.width, w.height, w.owner_name, s.target.pid));
            VANTLE_ASSIGN_OR_RETURN(auto fs, window_filter(p, w));
            filter = std::move(fs.first);
            source = fs.second;
            break;
        }
        case CaptureTarget::Kind::Monitor: {
            if (!s.target.display) return Error{"Nothing to record was chosen"};
            // Kept in a local because `d` points into it until the end of this case.
            const auto displays = list_displays(p);
            const DisplayInfo* d = nullptr;
            for (const auto& dd : displays)
                if (dd.id == *s.target.display) d = &dd;
            if (d == nullptr) return Error{"That display is no longer connected"};
            VANTLE_ASSIGN_OR_RETURN(auto content, query_shareable_content(p));
            const auto* scd = find_sc_display(*content, d->id);
            if (scd == nullptr) return Error{user(kDisplayNotShared)};
            // Read once, so the filter, the log line and the recorded state agree even if the
            // switch changes meanwhile.
            const bool hide = hide_own_app().load(std::memory_order_relaxed);
            auto df = display_filter(p, *content, *scd, hide);
            const auto region = usable_region(s.target.region, d->width, d->height);
            source.kind = StreamSource::Kind::Display;
            if (region) {
                // The rectangle selects the part of the display, while `width` and `height` size
                // the output. A region of 640x360 at scale 2 is therefore recorded at 1280x720.
                source.source_rect = platform::Rect{static_cast<double>(region->x), static_cast<double>(region->y),
                                                    static_cast<double>(region->width),
                                                    static_cast<double>(region->height)};
                source.width = region->width;
                source.height = region->height;
            } else {
                source.width = d->width;
                source.height = d->height;
            }
            write_log_line(fmt::format("capture: macOS screen session, display {} {}x{} points{}, {}", d->id,
                                       source.width, source.height, region ? " (part)" : "",
                                       // Nothing to leave out: the picture shows it all.
                                       hide && df.excluded > 0 ? fmt::format("Vantle left out ({} apps)", df.excluded)
                                                               : std::string("Vantle shown")));
            source.scale = display_scale(*d);
            source.display_id = d->id;
            // Records the switch rather than the result: it is true even when no application
            // matched and the count is 0.
            source.own_app_excluded = hide;
            filter = std::move(df.filter);
            break;
        }
    }

    // HDR or 8-bit.
    std::optional<std::uint32_t> hdr_display;
    // For a window, HDR depends on the display it lies on, looked up afresh here. If the window
    // has gone or lies on no known display, `hdr_display` stays empty and the mode is chosen
    // without one.
    if (source.kind == StreamSource::Kind::Display) {
        hdr_display = source.display_id;
    } else if (auto w = find_window(p, source.window_id)) {
        const auto displays = list_displays(p);
        if (const auto* d = display_of_window(w->x, w->y, w->width, w->height, displays)) hdr_display = d->id;
    }
    const bool supported = p.screen_capture->configuration_responds_to(platform::ConfigSelector::SetCaptureDynamicRange);
    const HdrMode mode = choose_hdr_mode(p, hdr_display, s.hdr_allowed, supported);
    std::optional<StreamError> hdr_failure;
    if (mode == HdrMode::Auto || mode == HdrMode::Forced) {
        // May stay empty, as a forced mode doesn't prove that a display was found; the tone
        // mapping takes the missing value as it is.
        std::optional<Headroom> headroom;
        if (hdr_display) headroom = screen_headroom(p, *hdr_display);
        const bool forced = mode == HdrMode::Forced;
        write_log_line(fmt::format("capture: HDR display ({}), converting to SDR{}", headroom_debug(headroom),
                                   forced ? ", forced by VANTLE_HDR" : ""));
        auto started = start_stream(s, filter, source, HdrState{true, tone_map_params(forced, headroom)});
        if (started.ok()) {
            s.hdr_mode = mode;
            return {};
        }
        // Kept rather than returned, because the 8-bit attempt below decides whether the capture
        // fails.
        hdr_failure = started.error();
    }
    s.hdr_mode = HdrMode::Off;
    auto started = start_stream(s, filter, source, HdrState{});
    // The latch is set only when 8-bit works right after HDR failed, which points to HDR as the
    // cause. If both fail, the trouble lies elsewhere: the latch stays as it is and the caller
    // gets the 8-bit error.
    if (started.ok() && hdr_failure) {
        set_hdr_latch();
        write_log_line("capture: HDR capture did not start, recording in 8-bit: " + hdr_failure->with_causes());
    }
    return started;
}

// Drops the frame receiver even when no stream is running, and is harmless to call twice: the
// second call finds `s.stream` empty and returns.
void stop_stream(ScreenSession& s) {
    s.frames.reset();
    if (!s.stream) return;
    // Moved out before the wait, so the session already counts as having no stream while the
    // system is stopping it. The local record keeps the stream and its output alive until the end
    // of this function.
    StreamRecord rec = std::move(*s.stream);
    s.stream.reset();
    const auto& p = *s.platform;
    AnswerSlot<bool> slot;
    auto sender = slot.sender();
    const auto deadline = p.clock->now() + 3s;
    // The error is ignored, as any answer means the stop request is finished. After 3 seconds
    // without one the teardown goes on regardless, so an unresponsive system can't hang the caller
    // in this wait.
    rec.stream->stop_capture([sender](const platform::ErrorRef&) { sender->send(true); });
    sender.reset();
    bool done = false;
    (void)slot.wait(*p.clock, deadline, done);
    (void)rec.stream->remove_stream_output(rec.output, platform::kSCStreamOutputTypeScreen);
}

}  // namespace vantle::capture
