/*
 * Checks how shortcut text becomes a Hotkey and how that is packed into one 32-bit word.
 * parse_hotkey gives a kind, a code and modifier bits, or an error text; pack_binding joins the
 * three, and the binding_ functions take them apart again. The tables hold one text per row with
 * the exact result, so a changed code or message shows up with the text that caused it. No state
 * is shared, so the tests can run in any order.
 */
#include "hotkeys/shortcut.h"

#include <gtest/gtest.h>

#include <string>

namespace vantle::hotkeys {
namespace {

// One row of the table below: the text and the three parts it must give.
struct Parsed {
    const char* text;
    HotkeyKind kind;
    std::uint16_t code;
    // A sum of bits: ctrl 1, alt 2, shift 4, cmd 8. So ctrl+shift is 5 and cmd+option is 10.
    std::uint8_t modifiers;
};

TEST(ParseHotkey, ShortcutsGiveTheirKeyButtonAndModifiers) {
    // Case, spaces around parts and the order of parts do not matter, and a repeated modifier
    // counts once. Modifiers are kept for keys and mouse buttons but dropped for the gamepad:
    // shift+GamepadA gives 0.
    const Parsed cases[] = {
        {"F8", HotkeyKind::Key, 100, 0},
        {"ctrl+shift+s", HotkeyKind::Key, 1, 5},
        {" Cmd + Option + p ", HotkeyKind::Key, 35, 10},
        {"f8+ctrl", HotkeyKind::Key, 100, 1},
        {"ctrl+ctrl+f8", HotkeyKind::Key, 100, 1},
        {"cmdorctrl+k", HotkeyKind::Key, 40, 8},
        {"GamepadRB", HotkeyKind::Gamepad, 6, 0},
        {"gamepadrb", HotkeyKind::Gamepad, 6, 0},
        {"shift+GamepadA", HotkeyKind::Gamepad, 1, 0},
        {"GamepadDPadRight", HotkeyKind::Gamepad, 16, 0},
        {"ctrl+mouse5", HotkeyKind::Mouse, 4, 1},
        {"MBUTTON", HotkeyKind::Mouse, 2, 0},
        {"xbutton1", HotkeyKind::Mouse, 3, 0},
        {"F01", HotkeyKind::Key, 122, 0},
        {"F20", HotkeyKind::Key, 90, 0},
        {"numpad7", HotkeyKind::Key, 89, 0},
        {"NUMPADENTER", HotkeyKind::Key, 76, 0},
        {"print", HotkeyKind::Key, 105, 0},
        {"PrintScreen", HotkeyKind::Key, 105, 0},
        {"alt+`", HotkeyKind::Key, 50, 2},
        {"?", HotkeyKind::Key, 44, 0},
        {"0", HotkeyKind::Key, 29, 0},
        {"space", HotkeyKind::Key, 49, 0},
        {"insert", HotkeyKind::Key, 114, 0},
        {"ArrowLeft", HotkeyKind::Key, 123, 0},
    };
    for (const auto& c : cases) {
        auto h = parse_hotkey(c.text);
        ASSERT_TRUE(h.ok()) << c.text << ": " << h.error();
        EXPECT_EQ(*h, (Hotkey{c.kind, c.code, c.modifiers})) << c.text;
    }
}

TEST(ParseHotkey, BindingWordsPackKindModifiersAndCode) {
    // The kind is in the top byte, the modifiers in the next and the code in the low 16 bits.
    // ctrl+mouse5 is kind 2, modifiers 1 and code 4, which gives 0x02010004.
    EXPECT_EQ(pack_binding(*parse_hotkey("shift+GamepadA")), 0x03000001u);
    EXPECT_EQ(pack_binding(*parse_hotkey("ctrl+mouse5")), 0x02010004u);
    const std::uint32_t w = pack_binding(*parse_hotkey("cmd+shift+F9"));
    EXPECT_EQ(binding_kind(w), 1);
    // cmd 8 plus shift 4.
    EXPECT_EQ(binding_modifiers(w), 12);
    EXPECT_EQ(binding_code(w), 101);
}

TEST(ParseHotkey, RefusalsNameWhatIsWrong) {
    const std::string long_text(129, 'a');
    // The order of the checks decides the message. Length comes first and counts the untrimmed
    // text, so 128 letters and a tab are too long, not a control character error. A second main
    // key is reported before a later unknown part. Empty parts are skipped, which leaves "ctrl++"
    // without a main key. Keys are quoted as the user typed them.
    const std::pair<std::string, std::string> cases[] = {
        {"F0", "unsupported key 'F0'"},
        {"F21", "unsupported key 'F21'"},
        {"f100", "unsupported key 'f100'"},
        {"ctrl+foo", "unsupported key 'foo'"},
        {"numpad10", "unsupported key 'numpad10'"},
        {"NUMPAD", "unsupported key 'NUMPAD'"},
        {"prtsc", "unsupported key 'prtsc'"},
        {"a+b", "more than one main key in 'a+b'"},
        {"a+b+ctrl+foo", "more than one main key in 'a+b+ctrl+foo'"},
        {"ctrl+shift", "no main key in 'ctrl+shift'"},
        {"ctrl++", "no main key in 'ctrl++'"},
        {"+", "empty shortcut: '+'"},
        {"  ", "empty shortcut: '  '"},
        {long_text, "shortcut too long (129 chars; max 128)"},
        {std::string(128, 'a') + "\t", "shortcut too long (129 chars; max 128)"},
        {"ctrl+\tf8", "shortcut contains control characters"},
    };
    for (const auto& [text, message] : cases) {
        auto h = parse_hotkey(text);
        ASSERT_FALSE(h.ok()) << text;
        EXPECT_EQ(h.error(), message);
    }
}

TEST(ParseHotkey, GamepadNamesFollowTheirCodes) {
    EXPECT_EQ(gamepad_button_name(1), "GamepadA");
    EXPECT_EQ(gamepad_button_name(16), "GamepadDPadRight");
    // Codes run from 1 to 16; either side of that range gives an empty name and not an error.
    EXPECT_EQ(gamepad_button_name(0), "");
    EXPECT_EQ(gamepad_button_name(17), "");
}

}  // namespace
}  // namespace vantle::hotkeys
