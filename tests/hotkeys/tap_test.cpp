// The event tap's decisions: which bound slots a key or button fires, with which held
// modifiers, and which events are kept from the game.
#include "hotkeys/tap.h"

#include <gtest/gtest.h>

#include <array>

#include "audio/mic_chain.h"
#include "hotkeys/slots.h"
#include "input_overlay/samples.h"
#include "platform/input_tap.h"

namespace vantle::hotkeys {
namespace {

// The probe is installed as a plain function pointer, which can carry no state, so it reads its
// answer from this global.
bool g_tap_capture_on = true;
bool tap_capture_probe() { return g_tap_capture_on; }

// Modifier bits as they stand in an event's flags. They can be or-ed: Ctrl with Shift is 0x60000.
constexpr std::uint64_t kCtrl = 0x40000, kShift = 0x20000, kCmd = 0x100000;

// Feeds made-up events straight into handle_tap_event, so a test needs no real keyboard. Bindings,
// fire stamps and the swallowed keys are process-wide state, which is why both SetUp and TearDown
// put them back.
class EventTap : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before a test binds a slot, so binding meets this empty starter and not a real
        // input source.
        set_input_source_starter_for_testing([](bool) {});
        set_capture_active_probe(&tap_capture_probe);
        g_tap_capture_on = true;
        live_hotkey_passthrough().store(false);
        clear_swallowed_for_testing();
        // Zero means "not fired" to fired(). A stamp left by an earlier test would show up as a
        // fire here.
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) slot_last_fire_ms(i).store(0);
    }
    void TearDown() override {
        // Unbinds all slots, whichever the test used, while the empty starter is still in place.
        for (std::size_t i = 0; i < SLOT_COUNT; ++i) unregister_hotkey_slot(i);
        set_input_source_starter_for_testing({});
        set_capture_active_probe(nullptr);
    }
    // ASSERT_TRUE returns from bind alone: after a failed binding the test body still runs on.
    static void bind(std::size_t slot, const char* text) { ASSERT_TRUE(register_hotkey_slot(slot, text, [] {}).ok()); }
    // Which slots a press tried to fire (the guard stamps every attempt at once).
    static std::vector<std::size_t> fired() {
        // exchange(0) reads and clears in one step, so a call reports just the attempts since the
        // last call, and the next press is not held back by the 250 ms guard. Slots come out in
        // ascending order, which the expected lists must follow.
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < SLOT_COUNT; ++i)
            if (slot_last_fire_ms(i).exchange(0) != 0) out.push_back(i);
        return out;
    }
    // True means the event goes on to the game, false that it is kept back. `filtering` false
    // stands for a tap that can listen but not withhold.
    static bool key(std::uint32_t type, std::int64_t code, std::uint64_t flags = 0, bool repeat = false,
                    bool filtering = true) {
        TapInput e;
        e.type = type;
        e.keycode = code;
        e.flags = flags;
        e.autorepeat = repeat;
        return handle_tap_event(e, filtering);
    }
    // Down and up; whether each passed.
    static std::pair<bool, bool> press(std::int64_t code, std::uint64_t flags = 0, bool filtering = true) {
        // The same flags go with both events, so the modifiers count as held until after the
        // release.
        const bool down = key(platform::EVENT_KEY_DOWN, code, flags, false, filtering);
        const bool up = key(platform::EVENT_KEY_UP, code, flags, false, filtering);
        return {down, up};
    }
};

TEST_F(EventTap, ABoundKeyIsKeptFromTheGameWithItsRepeatsAndFiresOnce) {
    bind(SLOT_CLIP, "F8");
    EXPECT_FALSE(key(platform::EVENT_KEY_DOWN, 100));
    // Autorepeat events must be withheld too, or the game would see a key going down that it never
    // saw pressed.
    EXPECT_FALSE(key(platform::EVENT_KEY_DOWN, 100, 0, true));
    EXPECT_FALSE(key(platform::EVENT_KEY_DOWN, 100, 0, true));
    EXPECT_TRUE(slot_held(SLOT_CLIP).load());
    EXPECT_FALSE(key(platform::EVENT_KEY_UP, 100));
    EXPECT_FALSE(slot_held(SLOT_CLIP).load());
    EXPECT_NE(slot_released_ms(SLOT_CLIP).load(), 0u);
    // Reading the list also clears the stamp, so the empty list further down speaks for key 101
    // alone.
    EXPECT_EQ(fired(), std::vector<std::size_t>{SLOT_CLIP});
    // An unbound key passes untouched.
    EXPECT_EQ(press(101), std::make_pair(true, true));
    EXPECT_TRUE(fired().empty());
}

TEST_F(EventTap, TheGameGetsTheKeyWithPassthroughWithoutCaptureOrWithAListenOnlyTap) {
    bind(SLOT_CLIP, "F8");
    // Three reasons to let the key through, tried one at a time with the other two switched off.
    // In each case the slot still fires: passing an event on and acting on it are separate
    // decisions.
    live_hotkey_passthrough().store(true);
    EXPECT_EQ(press(100), std::make_pair(true, true));
    EXPECT_EQ(fired(), std::vector<std::size_t>{SLOT_CLIP});
    live_hotkey_passthrough().store(false);
    g_tap_capture_on = false;
    EXPECT_EQ(press(100), std::make_pair(true, true));
    EXPECT_EQ(fired(), std::vector<std::size_t>{SLOT_CLIP});
    g_tap_capture_on = true;
    EXPECT_EQ(press(100, 0, false), std::make_pair(true, true));
    EXPECT_EQ(fired(), std::vector<std::size_t>{SLOT_CLIP});
}

TEST_F(EventTap, HeldModifiersChooseTheBindingWithTheMostOfThem) {
    struct Case {
        const char* a;
        const char* b;
        std::uint64_t flags;
        std::vector<std::size_t> fires;
    };
    // A binding matches when all its modifiers are held, and extra ones do not rule it out. Among
    // the matches the one with the most modifiers wins: with Ctrl and Shift held, "ctrl+s" counts
    // 1 and "s" counts 0, so the clip slot alone fires. "ctrl+s" and "shift+s" tie at 1 and both
    // fire. With Cmd held "ctrl+s" does not match, which leaves "s".
    const Case cases[] = {
        {"ctrl+s", "s", kCtrl, {SLOT_CLIP}},
        {"ctrl+s", "s", 0, {SLOT_SECONDARY}},
        {"ctrl+s", "s", kCtrl | kShift, {SLOT_CLIP}},
        {"ctrl+s", "s", kCmd, {SLOT_SECONDARY}},
        {"ctrl+s", "shift+s", kCtrl | kShift, {SLOT_CLIP, SLOT_SECONDARY}},
        {"cmd+F9", "", 0, {}},
    };
    for (const auto& c : cases) {
        bind(SLOT_CLIP, c.a);
        if (*c.b) bind(SLOT_SECONDARY, c.b);
        // 101 is the key code of F9 and 1 that of S, the two keys the table uses.
        const auto code = std::string(c.a) == "cmd+F9" ? 101 : 1;
        const auto [down, up] = press(code, c.flags);
        EXPECT_EQ(fired(), c.fires) << c.a << " / " << c.b << " flags " << c.flags;
        // The event is withheld exactly when something fired, and the release gets the same answer
        // as its press, so the game never sees half of a key stroke.
        EXPECT_EQ(down, c.fires.empty()) << c.a;
        EXPECT_EQ(up, c.fires.empty()) << c.a;
        unregister_hotkey_slot(SLOT_CLIP);
        unregister_hotkey_slot(SLOT_SECONDARY);
    }
}

TEST_F(EventTap, ThePushToTalkKeyIsHeldWithAnyModifiersAndAlwaysReachesTheGame) {
    bind(SLOT_PUSH_TO_TALK, "v");
    EXPECT_TRUE(audio::push_to_talk_key().bound.load());
    // Filtering is on and the binding is a bare "v", yet the press passes and counts with two
    // modifiers held. It leaves no fire stamp: the state goes to the audio side's key object
    // instead.
    EXPECT_TRUE(key(platform::EVENT_KEY_DOWN, 9, kCtrl | kShift));
    EXPECT_TRUE(audio::push_to_talk_key().held.load());
    EXPECT_TRUE(fired().empty());
    // The release carries no modifiers, unlike the press, and must still end the hold.
    EXPECT_TRUE(key(platform::EVENT_KEY_UP, 9));
    EXPECT_FALSE(audio::push_to_talk_key().held.load());
    EXPECT_NE(audio::push_to_talk_key().released_ms.load(), 0u);
    unregister_hotkey_slot(SLOT_PUSH_TO_TALK);
    EXPECT_FALSE(audio::push_to_talk_key().bound.load());
}

TEST_F(EventTap, ABoundMiddleButtonIsKeptFromTheGame) {
    bind(SLOT_BOOKMARK, "MBUTTON");
    TapInput e;
    e.type = platform::EVENT_OTHER_MOUSE_DOWN;
    e.button = 2;
    EXPECT_FALSE(handle_tap_event(e, true));
    e.type = platform::EVENT_OTHER_MOUSE_UP;
    EXPECT_FALSE(handle_tap_event(e, true));
    EXPECT_EQ(fired(), std::vector<std::size_t>{SLOT_BOOKMARK});
    // Button 3 arrives as the same event type as the middle button, so the button number has to
    // decide.
    e.type = platform::EVENT_OTHER_MOUSE_DOWN;
    e.button = 3;
    EXPECT_TRUE(handle_tap_event(e, true));
}

TEST_F(EventTap, KeysReachTheInputStateOnlyWhileInputIsRecorded) {
    auto& live = input_overlay::live_input_state();
    input_overlay::arm_input_overlay(false);
    key(platform::EVENT_KEY_DOWN, 13);  // W
    EXPECT_EQ(live.mask1.load(), 0u);
    input_overlay::arm_input_overlay(true);
    key(platform::EVENT_KEY_DOWN, 13);
    // W has number 22 in the overlay's numbering, hence bit 22 of the first mask.
    EXPECT_EQ(live.mask1.load(), std::uint64_t{1} << 22);
    // Left Shift down by its device bit; keypad 1 (number 65); the left mouse button.
    key(platform::EVENT_FLAGS_CHANGED, 56, 0x20002);
    key(platform::EVENT_KEY_DOWN, 83);
    TapInput m;
    m.type = platform::EVENT_LEFT_MOUSE_DOWN;
    handle_tap_event(m, true);
    // Numbers from 64 on go to the second mask: keypad 1 is 65 and sets bit 65 - 64 = 1 there.
    // Left Shift is number 48 and stays in the first.
    EXPECT_EQ(live.mask1.load(), (std::uint64_t{1} << 22) | (std::uint64_t{1} << 48));
    EXPECT_EQ(live.mask2.load(), (std::uint64_t{1} << 1) | (std::uint64_t{1} << 21));
    // A modifier has no key-up event of its own. The same event type with its device bit gone is
    // the release.
    key(platform::EVENT_FLAGS_CHANGED, 56, 0);
    key(platform::EVENT_KEY_UP, 13);
    // The second mask is left out because keypad 1 and the mouse button are still down.
    EXPECT_EQ(live.mask1.load(), 0u);
    input_overlay::arm_input_overlay(false);
}

TEST(FireGuard, PressesCloserThan250MsApartFireOnceAndIgnoredOnesMoveTheGuard) {
    std::atomic<std::uint64_t> last{0};
    EXPECT_TRUE(fire_guard_passes(last, 1000));
    EXPECT_FALSE(fire_guard_passes(last, 1200));
    EXPECT_FALSE(fire_guard_passes(last, 1400));  // 400 ms after the first, 200 after the last
    // The gap is measured from the ignored press at 1400, so it is exactly 250 ms, which is
    // enough.
    EXPECT_TRUE(fire_guard_passes(last, 1650));
    // A plain unsigned 10 - 1650 would wrap to a huge gap and let the press through.
    EXPECT_FALSE(fire_guard_passes(last, 10));  // a clock that went back counts as no time
}

TEST(TapFlags, ModifiersComeFromTheDeviceIndependentFlags) {
    // Four flags give four different bits, 1 + 2 + 4 + 8 = 15. The sum does not show which flag
    // has which bit.
    EXPECT_EQ(modifiers_of_flags(0x40000 | 0x80000 | 0x20000 | 0x100000), 15);
    EXPECT_EQ(modifiers_of_flags(0x10000), 0);  // Caps Lock is no modifier
}

}  // namespace
}  // namespace vantle::hotkeys
