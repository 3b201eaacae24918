#include "capture/session_upkeep.h"

#include <fmt/core.h>

#include "capture/capture_flags.h"
#include "capture/displays.h"
#include "core/log.h"

namespace vantle::capture {

namespace {

using namespace std::chrono_literals;

std::int64_t whole_seconds_since(platform::Clock::MonoTime then, platform::Clock::MonoTime now) {
    if (now < then) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

bool target_gone(ScreenSession& s) {
    const auto& p = *s.platform;
    switch (s.target.kind) {
        case CaptureTarget::Kind::Monitor: {
            if (!s.target.display) return true;
            for (const auto& d : list_displays(p))
                if (d.id == *s.target.display) return false;
            return true;
        }
        case CaptureTarget::Kind::Hwnd:
            return !s.target.window || !find_window(p, *s.target.window);
        case CaptureTarget::Kind::Window: {
            if (!p.processes->process(static_cast<pid_t>(s.target.pid))) return true;
            if (!s.window_id || find_window(p, *s.window_id)) return false;
            // A window the capture followed went away: the game's window it left is
            // recorded again (the window check goes back to it).
            const auto& left = s.game_windows.left;
            return !left || !find_window(p, *left);
        }
    }
    return false;
}

// A game that goes full screen by showing a new window over its old one (SDL 1.2 maps a
// full-screen window and stops drawing the old one, which stays open) would otherwise
// send no picture until the capture starts over: the stream moves to the window the
// game shows in front, or that its own program shows in place of the recorded one once
// that is no longer shown, and back to the game's window when it shows again. A program
// the game starts (a browser, a launcher) shows its windows in front of the game's, or
// while the game is minimised, without being followed: a minimised game sends no
// pictures until it shows again, and what it recorded before stays. Frames of another
// size then meet the capture thread's rules for a window that changed size.
void window_check(ScreenSession& s) {
    if (s.target.kind != CaptureTarget::Kind::Window || !s.stream || !s.window_id) return;
    const auto& p = *s.platform;
    const std::uint32_t from = *s.window_id;
    const bool was_hidden = s.game_windows.recorded_hidden;
    auto move = next_game_window(p, s.target.pid, from, s.game_windows);
    if (!move) {
        if (s.game_windows.recorded_hidden != was_hidden)
            write_log_line(s.game_windows.recorded_hidden
                               ? fmt::format("capture: window {} is not shown (minimised or on another desktop), "
                                             "no pictures until it shows again",
                                             from)
                               : fmt::format("capture: window {} is shown again", from));
        return;
    }
    const WindowEntry& to = move->to;
    // A window not shared (yet) is looked at again a second later.
    auto made = window_filter(p, to);
    if (!made.ok()) {
        s.game_windows.recorded_hidden = was_hidden;
        return;
    }
    const auto& [filter, source] = *made;
    const auto [nw, nh] = output_size(source.width, source.height, source.scale, s.max_height);
    switch (move->why) {
        case GameWindowMove::Why::InFront:
            write_log_line(fmt::format("capture: the game shows window {} ({}x{} points) in front of window {}, "
                                       "recording it at {}x{} pixels",
                                       to.number, to.width, to.height, from, nw, nh));
            break;
        case GameWindowMove::Why::InPlace:
            write_log_line(fmt::format("capture: the game shows window {} ({}x{} points) while window {} is not "
                                       "shown, recording it at {}x{} pixels",
                                       to.number, to.width, to.height, from, nw, nh));
            break;
        case GameWindowMove::Why::Back:
            write_log_line(fmt::format("capture: back to the game's window {} ({}x{} points) from window {}, "
                                       "recording it at {}x{} pixels",
                                       to.number, to.width, to.height, from, nw, nh));
            break;
    }
    s.stream->stream->update_content_filter(filter, nullptr);
    s.stream->config.width = nw;
    s.stream->config.height = nh;
    s.stream->stream->update_configuration(s.stream->config, nullptr);
    if (move->why == GameWindowMove::Why::Back)
        s.game_windows.left.reset();
    else if (!s.game_windows.left)
        s.game_windows.left = from;
    s.window_id = to.number;
    s.game_windows.recorded_hidden = false;  // the window moved to is shown
    s.width = nw;
    s.height = nh;
}

void resize_check(ScreenSession& s) {
    if (!s.stream || !s.window_id) return;
    const auto& p = *s.platform;
    auto w = find_window(p, *s.window_id);
    if (!w) return;
    const auto displays = list_displays(p);
    const double scale = window_scale(display_of_window(w->x, w->y, w->width, w->height, displays));
    const auto [nw, nh] = output_size(w->width, w->height, scale, s.max_height);
    if ((nw == s.width && nh == s.height) || !(w->width >= 64) || !(w->height >= 64)) return;
    write_log_line(fmt::format("capture: window {} is now {}x{} pixels", *s.window_id, nw, nh));
    s.stream->config.width = nw;
    s.stream->config.height = nh;
    s.stream->stream->update_configuration(s.stream->config, nullptr);
    s.width = nw;
    s.height = nh;
}

void filter_check(ScreenSession& s) {
    if (!s.stream || !s.display_id) return;
    const bool hide = hide_own_app().load(std::memory_order_relaxed);
    if (hide == s.own_app_excluded) return;
    const auto& p = *s.platform;
    auto content = query_shareable_content(p);
    if (!content.ok()) return;
    const auto* scd = find_sc_display(**content, *s.display_id);
    if (scd == nullptr) return;
    auto df = display_filter(p, **content, *scd, hide);
    s.stream->stream->update_content_filter(df.filter, nullptr);
    write_log_line(fmt::format("capture: display {} now {}", *s.display_id,
                               hide && df.excluded > 0 ? fmt::format("leaves Vantle out ({} apps)", df.excluded)
                                                       : std::string("shows Vantle")));
    s.own_app_excluded = hide;
}

void hdr_check(ScreenSession& s) {
    const auto& p = *s.platform;
    switch (s.hdr_mode) {
        case HdrMode::Forced:
            return;
        case HdrMode::Auto: {
            const auto display = capture_display_id(s);
            std::optional<Headroom> headroom;
            if (display) headroom = screen_headroom(p, *display);
            s.stream->output->set_hdr(HdrState{true, tone_map_params(false, headroom)});
            return;
        }
        case HdrMode::Off: {
            if (!p.screen_capture->configuration_responds_to(platform::ConfigSelector::SetCaptureDynamicRange))
                return;
            const auto display = capture_display_id(s);
            const HdrMode mode = choose_hdr_mode(p, display, s.hdr_allowed, true);
            if (mode == HdrMode::Off) return;
            std::optional<Headroom> headroom;
            if (display) headroom = screen_headroom(p, *display);
            s.stream->output->set_hdr(HdrState{true, tone_map_params(mode == HdrMode::Forced, headroom)});
            auto& config = s.stream->config;
            config.capture_dynamic_range = 1;
            config.pixel_format = platform::kPixelFormat64RGBAHalf;
            config.color_space_name = platform::kColorSpaceExtendedLinearSRGB;
            s.stream->stream->update_configuration(config, nullptr);
            write_log_line(fmt::format("capture: the display is showing HDR now ({}), converting to SDR",
                                       headroom_debug(headroom)));
            s.hdr_mode = mode;
            return;
        }
    }
}

}  // namespace

std::optional<std::uint32_t> capture_display_id(ScreenSession& s) {
    if (s.window_id) {
        const auto& p = *s.platform;
        auto w = find_window(p, *s.window_id);
        if (!w) return std::nullopt;
        const auto displays = list_displays(p);
        const auto* d = display_of_window(w->x, w->y, w->width, w->height, displays);
        if (d == nullptr) return std::nullopt;
        return d->id;
    }
    return s.display_id;
}

NextFrame next_frame(ScreenSession& s) {
    if (s.over) return SessionEnded{};
    const auto& clock = *s.platform->clock;
    if (!s.frames) {
        clock.sleep_for(33ms);
        return NoFrame{};
    }
    StreamMessage msg;
    const auto got = s.frames->recv_for(100ms, msg);

    const auto now = clock.now();
    if (whole_seconds_since(s.last_check, now) >= 1) {
        s.last_check = now;
        if (target_gone(s)) {
            s.over = true;
            return SessionEnded{};
        }
        window_check(s);
        resize_check(s);
        filter_check(s);
        if (whole_seconds_since(s.last_hdr_check, now) >= 5) {
            s.last_hdr_check = now;
            if (s.stream) hdr_check(s);
        }
    }

    switch (got) {
        case FrameChannel::Receiver::Status::Message:
            if (msg.kind == StreamMessage::Kind::Frame) return std::move(msg.frame);
            write_log_line("capture: session over (" + msg.reason + ")");
            s.over = true;
            return SessionEnded{};
        case FrameChannel::Receiver::Status::Timeout:
            return NoFrame{};
        case FrameChannel::Receiver::Status::Closed:
            s.over = true;
            return SessionEnded{};
    }
    return NoFrame{};
}

}  // namespace vantle::capture
