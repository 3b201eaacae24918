// Shortcut texts (F8, ctrl+shift+s, cmd+MOUSE5, GamepadRB) and their parsed form.
//
// A parsed shortcut is a keyboard key (by its macOS virtual key code, ANSI layout), an
// extra mouse button or a gamepad button, plus the modifier keys that must be held. The
// hotkey slots store it packed in one 32-bit binding word, which the keyboard event tap
// and the gamepad listener read without a lock.
//
// Pure functions: no state, no locks, no platform calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::hotkeys {

// macOS virtual key codes (ANSI layout) of the letters A to Z, the main-row digits 0 to
// 9, F1 to F20 and the keypad digits 0 to 9, in that order.
inline constexpr std::array<std::uint16_t, 26> LETTER_KEY_CODES = {0,  11, 8,  2,  14, 3,  5,  4,  34,
                                                                   38, 40, 37, 46, 45, 31, 35, 12, 15,
                                                                   1,  17, 32, 9,  13, 7,  16, 6};
inline constexpr std::array<std::uint16_t, 10> DIGIT_KEY_CODES = {29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
inline constexpr std::array<std::uint16_t, 20> FUNCTION_KEY_CODES = {122, 120, 99, 118, 96, 97,  98,
                                                                     100, 101, 109, 103, 111, 105, 107,
                                                                     113, 106, 64,  79,  80,  90};
inline constexpr std::array<std::uint16_t, 10> KEYPAD_DIGIT_KEY_CODES = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};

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
