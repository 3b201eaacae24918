/*
 * Turns a shortcut text into a key, mouse or gamepad code with its modifiers. parse_hotkey splits
 * the text at plus signs, collects the modifier words and allows exactly one other part, which it
 * looks up among the mouse words, then the gamepad names, then the keyboard keys through
 * key_code_for_name. Letter case does not matter in these lookups. Failures come back as error
 * texts that quote the input.
 */
#include "hotkeys/shortcut.h"

#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/text.h"

namespace vantle::hotkeys {

namespace {

struct NamedCode {
    std::string_view name;
    std::uint16_t code;
};

// Expects lower-case input. 0 means the word is no modifier, which is unambiguous because each
// listed word maps to a nonzero bit.
std::uint8_t modifier_bit(std::string_view lower) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 13> kWords = {{
        {"ctrl", MOD_CONTROL},    {"control", MOD_CONTROL}, {"alt", MOD_OPTION},
        {"opt", MOD_OPTION},      {"option", MOD_OPTION},   {"shift", MOD_SHIFT},
        {"cmd", MOD_COMMAND},     {"command", MOD_COMMAND}, {"meta", MOD_COMMAND},
        {"super", MOD_COMMAND},   {"win", MOD_COMMAND},     {"cmdorctrl", MOD_COMMAND},
        {"commandorcontrol", MOD_COMMAND},
    }};
    for (const auto& [w, bit] : kWords)
        if (w == lower) return bit;
    return 0;
}

constexpr NamedCode kMouseWords[] = {
    {"MBUTTON", 2}, {"MOUSEMIDDLE", 2}, {"MIDDLEMOUSE", 2},
    {"MOUSE4", 3}, {"XBUTTON1", 3}, {"MOUSEBACK", 3},
    {"MOUSE5", 4}, {"XBUTTON2", 4}, {"MOUSEFORWARD", 4},
};

// The order defines the button codes: a name's index plus 1 is its code, both in parse_hotkey and
// in gamepad_button_name, so moving an entry changes which button a shortcut means.
constexpr std::array<std::string_view, 16> kGamepadNames = {
    "GamepadA",     "GamepadB",     "GamepadX",      "GamepadY",        "GamepadLB",       "GamepadRB",
    "GamepadLT",    "GamepadRT",    "GamepadBack",   "GamepadStart",    "GamepadL3",       "GamepadR3",
    "GamepadDPadUp", "GamepadDPadDown", "GamepadDPadLeft", "GamepadDPadRight"};

// Both characters printed on a key share its code, and Shift is not added: '?' gives the same key
// as '/', with no modifier.
constexpr std::pair<char, std::uint16_t> kPunctuation[] = {
    {'`', 50}, {'~', 50}, {'-', 27}, {'_', 27}, {'=', 24}, {'+', 24}, {'[', 33}, {'{', 33},
    {']', 30}, {'}', 30}, {'\\', 42}, {'|', 42}, {';', 41}, {':', 41}, {'\'', 39}, {'"', 39},
    {',', 43}, {'<', 43}, {'.', 47}, {'>', 47}, {'/', 44}, {'?', 44},
};

constexpr NamedCode kNamedKeys[] = {
    {"BACKQUOTE", 50}, {"MINUS", 27}, {"EQUAL", 24}, {"BRACKETLEFT", 33}, {"BRACKETRIGHT", 30},
    {"BACKSLASH", 42}, {"SEMICOLON", 41}, {"QUOTE", 39}, {"COMMA", 43}, {"PERIOD", 47},
    {"SLASH", 44}, {"SPACE", 49}, {"ENTER", 36}, {"RETURN", 36}, {"TAB", 48},
    {"ESC", 53}, {"ESCAPE", 53}, {"BACKSPACE", 51}, {"DEL", 117}, {"DELETE", 117},
    {"INS", 114}, {"INSERT", 114}, {"HELP", 114}, {"HOME", 115}, {"END", 119},
    {"PAGEUP", 116}, {"PAGEDOWN", 121}, {"UP", 126}, {"ARROWUP", 126}, {"DOWN", 125},
    {"ARROWDOWN", 125}, {"LEFT", 123}, {"ARROWLEFT", 123}, {"RIGHT", 124}, {"ARROWRIGHT", 124},
    {"PRINT", 105}, {"PRINTSCREEN", 105}, {"SCROLLLOCK", 107}, {"PAUSE", 113},
    {"NUMPADADD", 69}, {"NUMPADSUBTRACT", 78}, {"NUMPADMULTIPLY", 67}, {"NUMPADDIVIDE", 75},
};
constexpr NamedCode kKeypadExtra[] = {{"NUMPADDECIMAL", 65}, {"NUMPADENTER", 76}};

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The value of a run of digits, none when it does not fit (it is then no F-key either).
std::optional<std::uint32_t> digits_value(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::uint16_t> named_key(std::string_view upper) {
    for (const auto& k : kNamedKeys)
        if (k.name == upper) return k.code;
    for (const auto& k : kKeypadExtra)
        if (k.name == upper) return k.code;
    return std::nullopt;
}

}  // namespace

Result<std::uint16_t> key_code_for_name(std::string_view name) {
    const auto unsupported = [&] { return Err(fmt::format("unsupported key '{}'", name)); };
    const std::string up = ascii_upper(name);
    // The length check leaves a lone F to the letter branch. Leading zeros are accepted, so F08 is
    // read as 8 and gives code 100, while F0 and F21 are unsupported.
    if (up.size() > 1 && up[0] == 'F' && all_digits(std::string_view(up).substr(1))) {
        const auto v = digits_value(std::string_view(up).substr(1));
        if (!v || *v < 1 || *v > 20) return unsupported();
        return FUNCTION_KEY_CODES[*v - 1];
    }
    if (up.size() == 1) {
        const char c = up[0];
        if (c >= 'A' && c <= 'Z') return LETTER_KEY_CODES[c - 'A'];
        if (c >= '0' && c <= '9') return DIGIT_KEY_CODES[c - '0'];
        for (const auto& [ch, code] : kPunctuation)
            if (ch == c) return code;
        return unsupported();
    }
    if (up.size() > 6 && up.compare(0, 6, "NUMPAD") == 0) {
        const std::string_view rest = std::string_view(up).substr(6);
        // Only a pure number is settled here: NUMPAD7 gives code 89 and NUMPAD10 fails. Names such
        // as NUMPADADD go on to the table lookup.
        if (all_digits(rest)) {
            const auto v = digits_value(rest);
            if (v && *v <= 9) return KEYPAD_DIGIT_KEY_CODES[*v];
            return unsupported();
        }
    }
    if (auto code = named_key(up)) return *code;
    return unsupported();
}

// For example, ctrl+shift+s gives modifiers 1 | 4 = 5 and key code 1. Repeating a modifier changes
// nothing, while a second main key is an error.
Result<Hotkey> parse_hotkey(std::string_view shortcut) {
    if (shortcut.size() > 128)
        return Err(fmt::format("shortcut too long ({} chars; max 128)", shortcut.size()));
    // The bytes are read as unsigned because, where char is signed, those of non-ASCII characters
    // would be negative and count as control characters.
    for (unsigned char c : shortcut)
        if (c < 0x20 || c == 0x7F) return Err("shortcut contains control characters");
    const std::string whole(shortcut);
    std::vector<std::string_view> parts;
    for (std::string_view p : text::split(shortcut, '+')) {
        p = text::is_valid_utf8(p) ? text::trim(p) : p;
        // Empty parts are dropped, so ctrl++s reads as ctrl+s. A plus sign therefore cannot be the
        // main key here; that key is written EQUAL or =.
        if (!p.empty()) parts.push_back(p);
    }
    if (parts.empty()) return Err("empty shortcut: '" + whole + "'");

    std::uint8_t modifiers = 0;
    std::optional<std::string_view> main_key;
    for (std::string_view p : parts) {
        if (const std::uint8_t bit = modifier_bit(text::ascii_lower(p))) {
            modifiers |= bit;
            continue;
        }
        if (main_key) return Err("more than one main key in '" + whole + "'");
        main_key = p;
    }
    if (!main_key) return Err("no main key in '" + whole + "'");

    const std::string up = ascii_upper(*main_key);
    for (const auto& m : kMouseWords)
        if (m.name == up) return Hotkey{HotkeyKind::Mouse, m.code, modifiers};
    for (std::size_t i = 0; i < kGamepadNames.size(); ++i)
        if (text::iequals_ascii(kGamepadNames[i], *main_key))
            return Hotkey{HotkeyKind::Gamepad, static_cast<std::uint16_t>(i + 1), 0};
    VANTLE_ASSIGN_OR_RETURN(const std::uint16_t code, key_code_for_name(*main_key));
    return Hotkey{HotkeyKind::Key, code, modifiers};
}

std::string_view gamepad_button_name(std::uint16_t code) {
    // Code 0 must be refused before the subtraction below, which would otherwise index far outside
    // the table.
    if (code < 1 || code > kGamepadNames.size()) return {};
    return kGamepadNames[code - 1];
}

}  // namespace vantle::hotkeys
