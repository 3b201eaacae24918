// The shortcut claims of other programs, and the gamepad listener's handling of buttons
// and sticks.
#include <gtest/gtest.h>

#include "capture/sim_helpers.h"
#include "hotkeys/claims.h"
#include "hotkeys/gamepad.h"
#include "hotkeys/slots.h"
#include "input_overlay/samples.h"

namespace vantle::hotkeys {
namespace {

TEST(HotkeyClaims, ShortcutsAreComparedInTheirNormalisedForm) {
    // Spaces go, letters become small and other names for a modifier are unified. The last part
    // that is not a modifier becomes the main key: "a+b" gives "b", and "opt", which is not a
    // known modifier, is replaced by "z". Repeated modifiers count once, and without a main key
    // the text ends in "+".
    const std::pair<const char*, const char*> cases[] = {
        {"Alt + Z", "alt+z"},          {"option+z", "alt+z"},          {"opt+z", "z"},
        {"cmd+shift+s", "ctrl+shift+s"}, {"win+alt+prtsc", "meta+alt+printscreen"},
        {"shift+ctrl+shift", "ctrl+shift+"}, {"a+b", "b"},            {"", ""},
    };
    for (const auto& [text, normal] : cases) EXPECT_EQ(normalise_shortcut(text), normal) << text;
}

TEST(HotkeyClaims, OnlyRunningProgramsThatUseTheShortcutAreNamed) {
    const std::vector<std::string> nvidia{"bash", "NVIDIA Overlay.exe"};
    // A claim needs both the shortcut and a running program; the name returned is the one shown to
    // the user, not the process name.
    EXPECT_EQ(hotkey_claims_for("Alt + Z", nvidia), std::vector<std::string>{"the NVIDIA overlay"});
    EXPECT_TRUE(hotkey_claims_for("Alt + Z", {"bash"}).empty());
    // "opt+z" normalises to plain "z", so it does not meet the claim on "alt+z".
    EXPECT_TRUE(hotkey_claims_for("opt+z", nvidia).empty());
    EXPECT_EQ(hotkey_claims_for("cmd+shift+s", {"cnext.exe"}), std::vector<std::string>{"AMD Radeon Software"});
    EXPECT_EQ(hotkey_claims_for("win+alt+prtsc", {"GameBar.exe"}), std::vector<std::string>{"Xbox Game Bar"});
    // Modifiers must match exactly: the claim on F8 does not cover shift+f8.
    EXPECT_TRUE(hotkey_claims_for("shift+f8", {"medal.exe"}).empty());
    EXPECT_EQ(hotkey_claims_for("F8", {"medal.exe"}), std::vector<std::string>{"Medal"});
    EXPECT_TRUE(hotkey_claims_for("", nvidia).empty());
}

// The Steam client claims its overlay keys by its Windows and its Linux process names.
TEST(HotkeyClaims, TheSteamClientIsKnownByItsProgramOnEachSystem) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"shift+tab", {"steam"}}, {"F12", {"steamwebhelper"}}, {"F12", {"steam.exe"}},
        {"Shift + Tab", {"bash", "steamwebhelper.exe"}},
    };
    for (const auto& [shortcut, running] : cases)
        EXPECT_EQ(hotkey_claims_for(shortcut, running), std::vector<std::string>{"Steam"}) << shortcut;
    // Process names are compared whole, so a name that merely begins with "steam" is no match.
    EXPECT_TRUE(hotkey_claims_for("F12", {"steamos-session"}).empty());
    EXPECT_TRUE(hotkey_claims_for("ctrl+tab", {"steam"}).empty());
}

TEST(GamepadAxes, StickPositionsAreStepsOfFiveWithADeadZone) {
    // Values are limited to -1 and 1, scaled to 100 and rounded to the nearest five: 0.42 is 42
    // and gives 40, while -0.425 is halfway and goes outward to -45. Below 0.1 the result is 0, so
    // -0.0999 does not become -10; 0.1 itself counts.
    const std::pair<float, int> cases[] = {{1.0f, 100}, {0.07f, 0}, {0.42f, 40}, {-0.425f, -45}, {-0.0999f, 0},
                                           {2.0f, 100}, {-1.5f, -100}, {0.1f, 10}};
    for (const auto& [v, want] : cases) EXPECT_EQ(gamepad_axis_value(v), want) << v;
    // NaN needs its own case, since converting it to an integer is undefined in C++.
    EXPECT_EQ(gamepad_axis_value(std::numeric_limits<float>::quiet_NaN()), 0);
}

// Feeds pad events straight to the listener, with no device. A shortcut's firing is seen from the
// slot's last fire time and not from its callback.
class GamepadButtons : public ::testing::Test {
protected:
    void SetUp() override {
        // A starter that does nothing, so that registering a slot does not start a real input
        // source.
        set_input_source_starter_for_testing([](bool) {});
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) slot_last_fire_ms(i).store(0);
    }
    void TearDown() override {
        gamepad_capture_disarm();
        // Slots, the armed capture and the overlay state outlive the fixture, so each is put back.
        // The slots go while the starter that does nothing is still in place.
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) unregister_hotkey_slot(i);
        set_input_source_starter_for_testing({});
        input_overlay::arm_input_overlay(false);
    }
    static void pad(platform::PadEvent::Kind kind, platform::PadButton b) {
        platform::PadEvent e;
        e.kind = kind;
        e.button = b;
        handle_gamepad_event(e);
    }
    // Reads the fire time and clears it in one step, so each call tells only of presses since the
    // one before.
    static bool attempted(std::size_t slot) { return slot_last_fire_ms(slot).exchange(0) != 0; }
};

TEST_F(GamepadButtons, AnArmedCaptureTakesOnePressAndTheNextOneActs) {
    using K = platform::PadEvent::Kind;
    ASSERT_TRUE(register_hotkey_slot(SLOT_CLIP, "GamepadA", [] {}).ok());
    // Two slots may share a button; a press then has to reach both.
    ASSERT_TRUE(register_hotkey_slot(SLOT_BOOKMARK, "GamepadA", [] {}).ok());
    auto sink = std::make_shared<testing::EventRecorder>();
    gamepad_capture_arm(sink);
    pad(K::ButtonDown, platform::PadButton::Guide);  // ignored: the capture stays armed
    pad(K::ButtonDown, platform::PadButton::South);
    pad(K::ButtonUp, platform::PadButton::South);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0], std::make_pair(std::string("gamepad-captured"), json::Json("GamepadA")));
    // The captured press is used up: it names the button for the settings and must not also save a
    // clip.
    EXPECT_FALSE(attempted(SLOT_CLIP));
    pad(K::ButtonDown, platform::PadButton::South);
    pad(K::ButtonDown, platform::PadButton::South);  // still held: fires once
    EXPECT_TRUE(attempted(SLOT_CLIP));
    EXPECT_TRUE(attempted(SLOT_BOOKMARK));
    pad(K::ButtonUp, platform::PadButton::South);
    // The release time is kept per slot, apart from the fire time.
    EXPECT_NE(slot_released_ms(SLOT_CLIP).load(), 0u);

    gamepad_capture_arm(sink);
    gamepad_capture_disarm();
    // After disarming, the press acts as a shortcut again and the recorder gets no second event.
    pad(K::ButtonDown, platform::PadButton::South);
    EXPECT_TRUE(attempted(SLOT_CLIP));
    EXPECT_EQ(sink->events.size(), 1u);
}

TEST_F(GamepadButtons, HeldButtonsAndSticksReachTheInputStateWhileRecording) {
    using K = platform::PadEvent::Kind;
    auto& live = input_overlay::live_input_state();
    pad(K::ButtonDown, platform::PadButton::DPadLeft);
    // Nothing is recorded until the overlay is armed, although the event itself was handled.
    EXPECT_EQ(live.mask3.load(), 0u);
    input_overlay::arm_input_overlay(true);
    // No release came in between, yet this second press event sets the bit now that the overlay is
    // armed.
    pad(K::ButtonDown, platform::PadButton::DPadLeft);
    // Bit 31 + 15 = 46; key number 110 is 64 + 46, so this mask starts at number 64.
    EXPECT_EQ(live.mask3.load(), std::uint64_t{1} << (31 + 15));  // key number 110
    platform::PadEvent axis;
    axis.kind = K::Axis;
    axis.axis = platform::PadAxis::RightX;
    axis.value = 1.0f;
    handle_gamepad_event(axis);
    // Axis values are stored as steps from -100 to 100, as gamepad_axis_value gives them; RightX
    // is at index 2.
    EXPECT_EQ(live.axes[2].load(), 100);
    pad(K::ButtonUp, platform::PadButton::DPadLeft);
    EXPECT_EQ(live.mask3.load(), 0u);
}

}  // namespace
}  // namespace vantle::hotkeys
