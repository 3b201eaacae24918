// The "gamepad" thread: reads every connected controller, fires the hotkey slots bound
// to gamepad buttons, reports the next press while a button capture is armed (the UI's
// "press a button" binding flow), and, while input recording is on, keeps the held
// buttons and the stick positions for the input overlay.
//
// Started at most once per process; it then polls until the process ends (every 10 ms
// while a controller is connected, every 200 ms while none is).
#pragma once

#include <cstdint>
#include <optional>

#include "core/event_sink.h"
#include "platform/gamepad.h"

namespace vantle::hotkeys {

// Starts the thread the first time (not in test-recorder mode without
// VANTLE_SANDBOX_INPUT=1).
void gamepad_listener_start();

// Arms the capture: the next button pressed emits `gamepad-captured` with its name and
// fires nothing. Starts the listener.
void gamepad_capture_arm(const SinkHandle& sink);
void gamepad_capture_disarm();

// The daemon's button code (1 to 16) of a standard button, none for the others (guide
// and extra buttons, which are ignored completely).
std::optional<std::uint16_t> gamepad_code_of(platform::PadButton button);
// A stick position as the overlay stores it: -100 to 100 in steps of 5; values below
// 0.1 and non-finite ones are 0.
std::int8_t gamepad_axis_value(float value);

// One event as the thread handles it (tests call it directly).
void handle_gamepad_event(const platform::PadEvent& e);

}  // namespace vantle::hotkeys
