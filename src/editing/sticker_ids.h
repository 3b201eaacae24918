// Sticker ids: "b-" and a built-in sticker's name, or "u" and the first 16 lower-case
// hexadecimal digits of the SHA-256 of an imported file.
#pragma once

#include <array>
#include <string_view>

namespace vantle::editing {

struct BuiltinSticker {
    std::string_view name;          // "robot-bounce"
    std::string_view id;            // "b-robot-bounce"
    std::string_view display_name;  // "Vantle"
};

// In the order they are installed and listed.
inline constexpr std::array<BuiltinSticker, 4> kBuiltinStickers = {{
    {"robot-bounce", "b-robot-bounce", "Vantle"},
    {"robot-shades", "b-robot-shades", "Shades"},
    {"robot-rec", "b-robot-rec", "Recording"},
    {"gg", "b-gg", "GG"},
}};

// True for the four built-in ids and for any "u" followed by exactly 16 lower-case
// hexadecimal digits. Tests the form only, never the library.
bool is_known_sticker_id(std::string_view id);

// True for the imported form alone.
bool is_imported_sticker_id(std::string_view id);

}  // namespace vantle::editing
