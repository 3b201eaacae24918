// Game controllers through a gamepad input layer: controllers mapped to the standard
// layout by an SDL-format mapping database (extended by SDL_GAMECONTROLLERCONFIG),
// analog triggers turned into button presses (past 0.75 of their travel, released
// below 0.65), D-pad directions always as the four D-pad buttons.
//
// Thread rule: one thread opens the layer and polls it; every call is made from it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

enum class PadButton : std::uint8_t {
    South, East, West, North, LeftShoulder, RightShoulder, LeftTrigger, RightTrigger,
    Back, Start, LeftStick, RightStick, DPadUp, DPadDown, DPadLeft, DPadRight,
    Guide, Other,
};
enum class PadAxis : std::uint8_t { LeftX, LeftY, RightX, RightY, Other };

struct PadEvent {
    enum class Kind : std::uint8_t { ButtonDown, ButtonUp, Axis, Other };
    Kind kind = Kind::Other;
    PadButton button = PadButton::Other;
    PadAxis axis = PadAxis::Other;
    // Axis position, -1 to 1 (may be anything a device reports).
    float value = 0;
};

class GamepadLayer {
public:
    virtual ~GamepadLayer() = default;
    // Opens the layer; the error is the layer's own text.
    virtual Status open() = 0;
    virtual int connected_count() = 0;
    // The next pending event, none when there is none (never waits).
    virtual std::optional<PadEvent> poll_event() = 0;
};

// What a simulated machine does with its pads: attach one, press or release a button,
// move an axis (the triggers are axes too). The layer applies these on its own thread,
// as virtual controllers of the real layer, so everything above it runs as with a
// device.
struct PadCommand {
    enum class Kind : std::uint8_t { Attach, Button, Axis };
    Kind kind = Kind::Attach;
    int pad = 0;  // in attach order
    PadButton button = PadButton::South;
    bool down = false;
    // 0 left X, 1 left Y, 2 right X, 3 right Y, 4 left trigger, 5 right trigger.
    int axis = 0;
    float value = 0;  // -1 to 1
};
class PadScript {
public:
    virtual ~PadScript() = default;
    // The commands sent since the last call, oldest first.
    virtual std::vector<PadCommand> take_pad_commands() = 0;
};

// This machine's layer (SDL2's game controller support), with the simulated machine's
// pads when there is a script.
std::unique_ptr<GamepadLayer> make_gamepad_layer(std::shared_ptr<PadScript> script);

}  // namespace vantle::platform
