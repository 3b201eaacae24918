// A running tap's engine: the monitor streams of the playback streams it hears, mixed
// into one timeline and handed on in blocks at the tap's own pace.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/pulse/monitor_timeline.h"
#include "platform/linux/pulse/pulse_core.h"
#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {

// ---------------------------------------------------------------------------------
// A running tap: an aggregate device's input procedure fed from the monitor streams of
// the playback streams its taps hear.
//
// Why monitor streams of each playback stream, and not a null sink per tap that the
// game's streams are moved to (and looped back to the speakers): the player would hear
// the game through the loopback's extra latency, the move changes routing that the
// server may remember for the game, a daemon that dies leaves the sink and the loopback
// behind, and a monitor of the speakers (the desktop source) would hear the game a
// second time through the loopback. A monitor stream reads one playback stream as it is
// played, changes nothing the player hears, and ends with the stream.

struct PulseSound::Core::Engine {
    Core* core = nullptr;
    AudioObjectID device = 0;
    DeviceIOProc proc;
    bool running = false;
    std::optional<TapMix> mix;
    pa_time_event* pacer = nullptr;

    struct Monitor {
        Engine* engine = nullptr;
        pa_stream* s = nullptr;
        std::uint32_t input = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        MonitorTimeline timeline;
        timeval reported{};  // the moment of the last timing report taken
        TimingAsks asks;  // the asks for timing reports beyond the server's own
        bool dead = false;
        bool corked = false;  // its playback stream is paused: the tap does not wait for it
    };
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors;

    // What the monitors could not place since the log last said so (frames late, frames
    // too far ahead, streams placed afresh), and when it did.
    std::int64_t left_late = 0, left_early = 0, moved = 0;
    // The longest the tap held its blocks back for late sound (frames past the end of
    // the block due) since the log last said so.
    std::int64_t held_most = 0;
    std::optional<MonoTime> told;

    static void on_read(pa_stream* s, std::size_t, void* u);
    static void on_timing(pa_stream* s, void* u);
    static void on_state(pa_stream* s, void* u);
    static void on_tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* u);
    // Places what the monitor's stream holds, unless it waits for the server's word.
    void read(Monitor& m);
    // Asks the server for a fresh timing report of the monitor's stream, now or once the
    // limit on asks lets it (TimingAsks; the tick makes an ask that waited).
    void want_timing(Monitor& m, bool at_once);
    // Sends the ask; false when libpulse would not send it (the stream is not ready).
    bool ask_timing(Monitor& m);
    // Tells the log what the monitors left out, at most every so often.
    void tell_losses(MonoTime now);
    // Hands on the blocks that are due (those every playing stream has delivered, or
    // that waited for kTapMostLate), lets go of the monitors whose playback stream went,
    // and sets the next tick.
    void tick();
    static void close_monitor(Monitor& m);
    // Opens a monitor of the playback stream `input` (on `sink`) through the sink's
    // monitor source; false when the server refused it.
    bool open_monitor(std::uint32_t input, std::uint32_t sink, const std::string& monitor_source);
    void start();
    void stop();
};

}  // namespace vantle::platform::pulse
