// Process-wide mirrors of settings (and of the first-steps state) that the event taps
// and capture read without the state lock. They are read from several layers, from
// detection up to health reporting, and written by start-up and every settings save,
// so they live here rather than with one of their readers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle {

struct EventMirrors {
    std::atomic<bool> capture_health{false};   // capture-health recording
    std::atomic<bool> release_health{false};   // release-health counting
    std::atomic<bool> share_health{false};     // new first steps are queued for reporting
    std::atomic<bool> first_steps_open{false};
    std::atomic<bool> clip_name_context{false};
    std::atomic<bool> sound_game_session{false};
    std::atomic<bool> voice_running{false};
    std::atomic<std::uint32_t> sound_volume{100};
};
EventMirrors& event_mirrors();

// Sets every mirror back to its value before start-up (tests).
void reset_event_mirrors_for_tests();

}  // namespace vantle
