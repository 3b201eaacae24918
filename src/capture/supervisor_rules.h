// The supervisor's recovery rules: a recording must survive an audio device that goes
// away, a microphone that stops delivering, the machine sleeping and waking, a screen
// recording whose stream ends by itself, a capture run that dies, and a capture that
// runs but receives no frames. The supervisor applies one rule for each on every tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/state.h"
#include "core/event_sink.h"
#include "core/detected_game.h"
#include "audio/source_change_port.h"
#include "platform/clock.h"

namespace vantle::capture {

class SupervisorPorts;

// ---------------------------------------------------------------------------------
// The audio reopen record, shared with the audio callbacks (which raise requests) and
// with capture control (which clears it at a fresh start).

inline constexpr std::uint32_t kAudioReopenMaxAttempts = 5;
// Back-off before attempt 1 … 5, in milliseconds.
inline constexpr std::uint64_t kAudioReopenBackoffMs[kAudioReopenMaxAttempts] = {2000, 5000, 15000, 30000, 60000};

// The clock of the audio rules (the one the microphone callback stamps its deliveries
// with).
using audio::reopen_clock_ms;

struct AudioReopen {
    std::atomic<std::uint64_t> requested_at{0};  // 0: no request
    std::atomic<std::uint32_t> requests{0};
    std::atomic<std::uint32_t> seen{0};      // `requests` when the current attempt started
    std::atomic<std::uint8_t> sources{0};    // audio::SOURCE_* bits that asked
    std::atomic<std::uint32_t> attempt{0};   // 1-based; 0 after a device-list reset
    std::atomic<std::uint64_t> device_reset_at{0};
    std::atomic<std::uint64_t> attempt_started_at{0};
    std::atomic<std::uint64_t> last_success_at{0};
    std::atomic<bool> in_flight{false};
    std::atomic<bool> gave_up{false};
};
AudioReopen& audio_reopen();

// An audio source lost its device: asks for a reopen of `sources`.
void request_audio_reopen(std::uint8_t sources, std::uint64_t now_ms);
// The machine's device list changed: at most once per 120 s the attempt count starts
// over, so a microphone plugged back in is reopened even after the rule gave up.
void audio_reopen_device_list_changed(std::uint64_t now_ms);
// A fresh start of the recording's audio: no request, nothing in flight, and a later
// give-up warns again.
void reset_audio_reopen();
// Has the sound sources report lost devices and device-list changes to the two
// functions above (audio/source_change_port.h). The supervisor does it when it starts.
void connect_audio_source_changes();

// ---------------------------------------------------------------------------------
// The rules, each called from the supervisor's tick.

class RecoveryRules {
public:
    RecoveryRules(StateHandle state, SinkHandle sink, SupervisorPorts& ports);

    // Checks the running reopen attempt, or notices a silent microphone,
    // or starts the next attempt when its back-off has passed.
    void audio_reopen_step();
    // The session-lock notice, and a wake from sleep (the wall clock moved
    // 20 s or more further than the monotonic clock since the last tick) asks the
    // running capture to start over.
    void session_lock_and_wake();
    // A screen recording whose target is gone ends; one whose capture ended
    // by itself starts again, unless that keeps happening.
    void screen_recording_watchdog();
    // The tracked game's capture ended while nobody stopped it.
    void capture_died(const DetectedGame& tracked);
    // A capture that runs but receives no frames.
    void stalls();

    // Since when restarting a died capture keeps failing (per tracked game).
    void clear_restart_failure_timer() { restart_failed_since_.reset(); }

private:
    void check_attempt(std::uint64_t now_ms);
    void microphone_stall(std::uint64_t now_ms);
    void attempt_decision(std::uint64_t now_ms);

    StateHandle state_;
    SinkHandle sink_;
    SupervisorPorts& ports_;

    std::optional<platform::Clock::WallTime> last_tick_wall_;
    std::optional<platform::Clock::MonoTime> last_tick_mono_;
    std::optional<platform::Clock::MonoTime> last_wake_restart_;
    std::optional<platform::Clock::MonoTime> restart_failed_since_;
};

}  // namespace vantle::capture
