/*
 * Turns cheap measurements of a running capture into log lines, UI events and restart requests.
 * The black-picture side works frame by frame: a sparse brightness sample decides whether a frame
 * is black, and the time since the first black frame decides when to warn. The frozen-picture side
 * works second by second: encoded sizes pile up in process-wide atomics, are drained once per step
 * and, when small for long enough, leave a request in a shared byte. The capture side collects
 * that byte as a reason text, and reading it clears it.
 */
#include "capture/watchdogs.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "game_fixes/flags.h"
#include "capture/health_port.h"
#include "capture/shared_state.h"
#include "core/event_mirrors.h"
#include "core/log.h"

namespace vantle::capture {

namespace {

std::int64_t seconds_between(platform::Clock::MonoTime from, platform::Clock::MonoTime to) {
    // A clock reading earlier than the start counts as no time passed; otherwise part seconds are
    // cut, so 19.9 s is still 19.
    if (to < from) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

std::atomic<std::uint64_t>& frozen_bytes() {
    static std::atomic<std::uint64_t> v{0};
    return v;
}
std::atomic<std::uint32_t>& frozen_count() {
    static std::atomic<std::uint32_t> v{0};
    return v;
}

// A second counts as still only with at least this many frames received and encoded.
constexpr std::uint32_t kFrozenFramesPerSecond = 5;
// A trip this soon after the last frozen-picture restart means the restart did not help.
constexpr std::int64_t kRestartDidNotHelpSecs = 120;
constexpr std::uint64_t kFrozenRestartEverySecs = 600;

}  // namespace

std::uint64_t frozen_threshold_bytes(std::uint32_t bitrate_kbps, std::uint32_t fps) {
    // One kilobit is 125 bytes, and widening first keeps the product from overflowing 32 bits. At
    // 20000 kbps and 60 fps this gives 41666 bytes a frame and a threshold of 1302; at 8000 kbps
    // the result, 520, is raised to 800. An fps of 0 is treated as 1.
    const std::uint64_t per_frame = std::uint64_t(bitrate_kbps) * 125 / std::max<std::uint32_t>(fps, 1);
    return std::max<std::uint64_t>(per_frame >> 5, 800);
}

std::uint32_t frozen_after_secs(std::optional<double> tunable) {
    // NaN has to be caught here: it would pass through the clamp, and converting it to an integer
    // is undefined.
    if (!tunable || std::isnan(*tunable)) return 30;
    return static_cast<std::uint32_t>(std::trunc(std::clamp(*tunable, 5.0, 3600.0)));
}

WatchdogSettings watchdog_settings(const CaptureTarget& target, std::uint32_t bitrate_kbps, std::uint32_t fps) {
    WatchdogSettings w;
    const bool game_window = target.kind == CaptureTarget::Kind::Window;
    w.frozen_watch = game_window && game_fix_on("frozen_watch");
    w.frozen_restart = game_window && game_fix_on("frozen_restart");
    w.resize_keeps_replay = game_fix_on("resize_keeps_replay");
    w.device_loss_restart = game_fix_on("device_loss_restart");
    w.mmcss_capture = game_fix_on("mmcss_capture");
    w.frozen_after = frozen_after_secs(game_fix_tunable("frozen_after_secs"));
    w.frozen_threshold = frozen_threshold_bytes(bitrate_kbps, fps);
    return w;
}

// ---------------------------------------------------------------------------------

bool frame_is_black(const std::uint8_t* bgra, std::size_t len, std::uint32_t width, std::uint32_t height) {
    if (bgra == nullptr || width < 8 || height < 8) return false;
    // The sampler below takes no length, so the buffer is checked against tightly packed rows
    // first.
    if (std::uint64_t(len) < std::uint64_t(width) * height * 4) return false;
    return frame_rows_are_black(bgra, std::size_t(width) * 4, width, height);
}

bool frame_rows_are_black(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height) {
    if (bgra == nullptr || width < 8 || height < 8) return false;
    // The size check above keeps both steps at 1 or more; a step of 0 would loop forever. Division
    // rounds down, so a width of 1918 gives a step of 239 and nine columns, the last at 1912.
    const std::uint32_t row_step = height / 8;
    const std::uint32_t col_step = width / 8;
    for (std::uint32_t y = 0; y < height; y += row_step) {
        const std::uint8_t* row = bgra + std::size_t(y) * stride;
        for (std::uint32_t x = 0; x < width; x += col_step) {
            const std::uint8_t* px = row + std::size_t(x) * 4;
            // Alpha is ignored, and one brighter sample settles the answer: 4 + 4 + 4 still passes
            // as black, 5 + 4 + 4 does not.
            if (unsigned(px[0]) + px[1] + px[2] > 12) return false;
        }
    }
    return true;
}

std::string black_frame_text(std::string_view game_name) {
    return fmt::format(
        "Recording {} is producing a black image. Try switching to windowed or borderless windowed mode in the "
        "game's video settings.",
        game_name);
}

void BlackFrameWatch::observe(bool black, platform::Clock::MonoTime now,
                              const std::function<std::string()>& game_name, EventSink& sink) {
    if (!black) {
        if (tripped_) {
            write_log_line("capture: black-frame watchdog cleared");
            (void)sink.emit("capture-blackframe-cleared", nullptr);
        }
        tripped_ = false;
        seen_picture_ = true;
        black_since_.reset();
        return;
    }
    // Only the first black frame of a spell sets the start; a single non-black frame clears it.
    if (!black_since_) black_since_ = now;
    if (tripped_) return;
    // Once any picture has been seen the longer limit applies for the rest of this object's life,
    // even across an encoder restart.
    const std::int64_t limit = seen_picture_ ? 45 : 20;
    if (seconds_between(*black_since_, now) < limit) return;
    const std::string text = black_frame_text(game_name ? game_name() : std::string("this game"));
    write_log_line("capture: black-frame watchdog tripped — " + text);
    (void)emit_json(sink, "capture-blackframe", text);
    tripped_ = true;
}

void BlackFrameWatch::encoder_restarted(EventSink& sink) {
    // Without a trip the running black spell keeps its start time, so an encoder restart does not
    // delay the warning.
    if (!tripped_) return;
    (void)sink.emit("capture-blackframe-cleared", nullptr);
    tripped_ = false;
    black_since_.reset();
}

// ---------------------------------------------------------------------------------

void add_frozen_sample(std::uint64_t bytes) {
    frozen_bytes().fetch_add(bytes, std::memory_order_relaxed);
    frozen_count().fetch_add(1, std::memory_order_relaxed);
}

FrozenSample take_frozen_sample() {
    FrozenSample s;
    // Swapping in 0 loses no sample added meanwhile, which a load followed by a store could. Bytes
    // and count are each atomic, but not as a pair.
    s.bytes = frozen_bytes().exchange(0, std::memory_order_relaxed);
    s.count = frozen_count().exchange(0, std::memory_order_relaxed);
    return s;
}

void FrozenWatch::second(std::uint32_t frames_received, const platform::Clock& clock) {
    // Drained before any decision, so every step judges only what was added since the last one.
    const FrozenSample s = take_frozen_sample();
    // The count test comes first and also guards the division. With a threshold of 800, 60 samples
    // totalling 42000 bytes average 700 and are still; 48000 bytes average 800 and are not. Too
    // few frames also end a still spell.
    const bool still = s.count >= kFrozenFramesPerSecond && frames_received >= kFrozenFramesPerSecond &&
                       s.bytes / s.count < threshold_;
    if (!still) {
        // Logged before the reset, while the counter still holds the length of the spell.
        if (reported_) write_log_line(fmt::format("capture: picture moving again after {} s", frozen_secs_));
        frozen_secs_ = 0;
        reported_ = false;
        return;
    }
    if (frozen_secs_ < std::numeric_limits<std::uint32_t>::max()) ++frozen_secs_;
    if (reported_ || frozen_secs_ < after_secs_) return;

    write_log_line(fmt::format("capture: picture frozen for {} s while frames keep arriving", frozen_secs_));
    bool restart_did_not_help = false;
    {
        RateCell& cell = frozen_restart_cell();
        // The lock ends with this block, before the same cell is handed to the rate limiter below.
        std::lock_guard lk(cell.mu);
        const auto now = clock.now();
        restart_did_not_help = cell.at && seconds_between(*cell.at, now) < kRestartDidNotHelpSecs;
    }
    if (restart_did_not_help) {
        write_log_line("capture: the restart did not change the picture");
    } else {
        if (event_mirrors().capture_health.load()) count_capture_trouble(CaptureTrouble::Frozen);
        // The switch is tested first, so a watch that may not restart never asks the rate limiter.
        if (restart_ && allow_once_per(frozen_restart_cell(), clock, kFrozenRestartEverySecs))
            restart_request().store(static_cast<std::uint8_t>(RestartRequest::PictureFroze));
    }
    // Set on every path, so a spell is handled once: even a refused restart is not tried again
    // until the picture moves.
    reported_ = true;
}

// ---------------------------------------------------------------------------------

std::optional<std::string_view> restart_reason(std::uint8_t request) {
    // These numbers must stay in step with the RestartRequest values, which are stored as plain
    // bytes.
    switch (request) {
        case 1:
            return "the picture froze";
        case 2:
            return "the machine woke up";
        case 3:
            return "no frames came while the game was in front";
        default:
            return std::nullopt;
    }
}

// The swap hands each request out once; a later store before this call replaces an earlier one.
std::optional<std::string_view> take_restart_request() { return restart_reason(restart_request().exchange(0)); }

bool graphics_device_lost() { return false; }

}  // namespace vantle::capture
