// The one table between Linux key codes (evdev; an X keycode is the evdev code + 8) and
// the macOS virtual key codes the daemon's hotkeys and input overlay use.
#pragma once

#include <cstdint>
#include <optional>

namespace vantle::platform::x11 {

// The macOS key code of an evdev code; none for a key the daemon has no code for.
std::optional<std::uint16_t> mac_key_of_evdev(std::uint32_t evdev);
// The evdev code of a macOS key code; none when no Linux key makes it.
std::optional<std::uint32_t> evdev_of_mac_key(std::uint16_t mac);

// The X keycode of an evdev code and back.
constexpr std::uint32_t x_keycode_of_evdev(std::uint32_t evdev) { return evdev + 8; }
constexpr std::uint32_t evdev_of_x_keycode(std::uint32_t keycode) { return keycode >= 8 ? keycode - 8 : 0; }

}  // namespace vantle::platform::x11
