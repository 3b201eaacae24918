// Shortcut texts (F8, ctrl+shift+s, cmd+MOUSE5, GamepadRB) and their parsed form.
//
// A parsed shortcut is a keyboard key (by its macOS virtual key code, ANSI layout), an
// extra mouse button or a gamepad button, plus the modifier keys that must be held. The
// hotkey slots store it packed in one 32-bit binding word, which the keyboard event tap
// and the gamepad listener read without a lock.
//
// Pure functions: no state, no locks, no platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::hotkeys {

enum class HotkeyKind : std::uint8_t { Key = 1, Mouse = 2, Gamepad = 3 };

// Modifier bits (also the bits the event tap derives from an event's flags).
inline constexpr std::uint8_t MOD_CONTROL = 1;
inline constexpr std::uint8_t MOD_OPTION = 2;
inline constexpr std::uint8_t MOD_SHIFT = 4;
inline constexpr std::uint8_t MOD_COMMAND = 8;

struct Hotkey {
    HotkeyKind kind = HotkeyKind::Key;
    // Key: virtual key code. Mouse: button number 2 (middle), 3 (back), 4 (forward).
    // Gamepad: button code 1 to 16.
    std::uint16_t code = 0;
    // Key and Mouse only; a gamepad hotkey never carries modifiers.
    std::uint8_t modifiers = 0;
    bool operator==(const Hotkey&) const = default;
};

Result<Hotkey> parse_hotkey(std::string_view shortcut);
// "unsupported key '{}'" names the key as passed in.
Result<std::uint16_t> key_code_for_name(std::string_view name);

// Binding word: kind in bits 24-31, modifiers in 16-23, code in 0-15; 0 = unbound.
constexpr std::uint32_t pack_binding(const Hotkey& h) {
    return (std::uint32_t(h.kind) << 24) | (std::uint32_t(h.modifiers) << 16) | h.code;
}
constexpr std::uint8_t binding_kind(std::uint32_t word) { return std::uint8_t(word >> 24); }
constexpr std::uint8_t binding_modifiers(std::uint32_t word) { return std::uint8_t(word >> 16); }
constexpr std::uint16_t binding_code(std::uint32_t word) { return std::uint16_t(word); }

// The name of gamepad button `code` (1 to 16), "GamepadA" … "GamepadDPadRight"; empty
// for any other code.
std::string_view gamepad_button_name(std::uint16_t code);

}  // namespace vantle::hotkeys
