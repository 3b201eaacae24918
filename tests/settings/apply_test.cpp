// Which settings changes reopen the recording's sound sources.
#include <gtest/gtest.h>

#include <functional>

#include "settings/record.h"
#include "settings/apply.h"

namespace vantle {
namespace {

// Runs a table of paired edits through audio_sources_changed. For each row two fresh default
// records are made; `before` edits one, `after` the other, and the first becomes the
// SettingsBefore of a running capture. The edits do not build on each other, so an empty `after`
// means a return to the defaults: "game on" switches the sound off on the old side alone.
TEST(AudioSourcesChanged, EachSourceSwitchAndTheChosenMicrophone) {
    struct Case {
        const char* name;
        std::function<void(Settings&)> before;
        std::function<void(Settings&)> after;
        bool changed;
    };
    const auto none = [](Settings&) {};
    const Case cases[] = {
        {"nothing", none, none, false},
        {"desktop off", none, [](Settings& s) { s.desktop_audio_enabled = false; }, true},
        {"game off", none, [](Settings& s) { s.game_audio_enabled = false; }, true},
        {"game on", [](Settings& s) { s.game_audio_enabled = false; }, none, true},
        {"microphone off", none, [](Settings& s) { s.microphone_enabled = false; }, true},
        {"another microphone", none, [](Settings& s) { s.microphone_device = "USB Mic"; }, true},
        {"the name differs in case only", [](Settings& s) { s.microphone_device = "usb mic"; },
         [](Settings& s) { s.microphone_device = "USB Mic"; }, true},
        {"another microphone while it is off",
         [](Settings& s) { s.microphone_enabled = false; },
         [](Settings& s) {
             // Repeated because `after` starts from the defaults, where the microphone is on.
             // Without this line the row would switch it on and match the next one, which expects
             // true.
             s.microphone_enabled = false;
             s.microphone_device = "USB Mic";
         },
         false},
        {"microphone on with another device",
         [](Settings& s) { s.microphone_enabled = false; },
         [](Settings& s) { s.microphone_device = "USB Mic"; }, true},
        {"a setting that is no source", none, [](Settings& s) { s.fps = 30; }, false},
    };
    for (const auto& c : cases) {
        Settings old_settings = settings_default();
        c.before(old_settings);
        Settings now = settings_default();
        c.after(now);
        EXPECT_EQ(audio_sources_changed(settings_before_of(old_settings, true, std::nullopt), now), c.changed)
            << c.name;
    }
}

}  // namespace
}  // namespace vantle
