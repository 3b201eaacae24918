// The capture run's watchdogs: a game that renders only black, a picture that stops
// changing while frames keep arriving, and the restart requests the supervisor (or the
// frozen-picture watchdog) leaves for the running capture. Each is a step the capture
// thread calls from its loop; tests call them directly with a manual clock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "capture/stream.h"
#include "platform/clock.h"

namespace vantle {
class EventSink;
}

namespace vantle::capture {

// ---------------------------------------------------------------------------------
// What the watchdogs of one run are set to, read once when the run starts.

// One thirty-second of the nominal bytes per frame, at least 800.
std::uint64_t frozen_threshold_bytes(std::uint32_t bitrate_kbps, std::uint32_t fps);
// The game-fix tunable `frozen_after_secs`: 30 when absent, else clamped to 5 … 3600
// and cut to whole seconds.
std::uint32_t frozen_after_secs(std::optional<double> tunable);

struct WatchdogSettings {
    bool frozen_watch = false;         // game windows only
    bool frozen_restart = false;       // game windows only
    bool resize_keeps_replay = false;  // letterbox a shrinking picture
    bool device_loss_restart = false;
    bool mmcss_capture = false;
    std::uint32_t frozen_after = 30;
    std::uint64_t frozen_threshold = 800;
};
// Reads the game-fix switches and tunable for a run of this target.
WatchdogSettings watchdog_settings(const CaptureTarget& target, std::uint32_t bitrate_kbps, std::uint32_t fps);

// ---------------------------------------------------------------------------------
// Black frames.

// Samples an 8 × 8 grid of the BGRA picture; black when every sample's blue + green +
// red is at most 12. A picture under 8 pixels a side, or shorter than its size says,
// is not black.
bool frame_is_black(const std::uint8_t* bgra, std::size_t len, std::uint32_t width, std::uint32_t height);
// The same sample of a picture whose rows lie `stride` bytes apart (a captured buffer).
bool frame_rows_are_black(const std::uint8_t* bgra, std::size_t stride, std::uint32_t width, std::uint32_t height);

class BlackFrameWatch {
public:
    // One received frame. `game_name` is asked only when the watchdog trips (it takes
    // the state lock); it answers "this game" when no game is known.
    void observe(bool black, platform::Clock::MonoTime now, const std::function<std::string()>& game_name,
                 EventSink& sink);
    // The encoder started over for a new size: a tripped watchdog is cleared (the UI
    // is told, the log is not).
    void encoder_restarted(EventSink& sink);

    bool tripped() const { return tripped_; }
    bool seen_picture() const { return seen_picture_; }

private:
    std::optional<platform::Clock::MonoTime> black_since_;
    bool tripped_ = false;
    bool seen_picture_ = false;
};

// "Recording {} is producing a black image. Try switching …"
std::string black_frame_text(std::string_view game_name);

// ---------------------------------------------------------------------------------
// Frozen pictures.

// The bytes and count of encoded non-key frames since the watchdog last looked
// (process-wide; the capture thread adds, the watchdog takes).
void add_frozen_sample(std::uint64_t bytes);
struct FrozenSample {
    std::uint64_t bytes = 0;
    std::uint32_t count = 0;
};
FrozenSample take_frozen_sample();

class FrozenWatch {
public:
    FrozenWatch() = default;
    FrozenWatch(std::uint32_t after_secs, std::uint64_t threshold, bool restart)
        : after_secs_(after_secs), threshold_(threshold), restart_(restart) {}

    // Once per stats second: `frames_received` came in during that second.
    void second(std::uint32_t frames_received, const platform::Clock& clock);

    std::uint32_t frozen_secs() const { return frozen_secs_; }
    bool reported() const { return reported_; }

private:
    std::uint32_t after_secs_ = 30;
    std::uint64_t threshold_ = 800;
    bool restart_ = false;
    std::uint32_t frozen_secs_ = 0;
    bool reported_ = false;
};

// ---------------------------------------------------------------------------------
// Restart requests.

// The log words of a request byte ("the picture froze" …); none for 0 and unknown values.
std::optional<std::string_view> restart_reason(std::uint8_t request);
// Swaps the request byte to 0 and answers the reason of what it held.
std::optional<std::string_view> take_restart_request();

// Whether the graphics device was lost. This platform cannot lose one: always false.
bool graphics_device_lost();

}  // namespace vantle::capture
