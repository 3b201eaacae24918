// The daemon's own streams on the server: a microphone's capture stream (RecState) and
// the chimes' playback stream (PlayState), and the handle the daemon holds for either.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/linux/pulse/pulse_core.h"
#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {

// ---------------------------------------------------------------------------------
// An input stream (a microphone).

struct PulseSound::Core::RecState {
    std::weak_ptr<Core> core;
    pa_stream* s = nullptr;
    InputConfig config;
    std::size_t frame_bytes = 0;
    InputDataCallback data;
    StreamErrorCallback error;
    bool playing = false;
    bool ended = false;
    bool built = false;  // handed to its owner: from then on its end is told
    std::mutex error_mu;  // held while the error callback runs, and when the stream is dropped
    bool dropped = false;  // under error_mu (and the loop lock)
    bool origin_set = false;
    MonoTime origin{};
    FramePlacer placer;

    static void on_read(pa_stream* s, std::size_t, void* u);
    static void on_state(pa_stream* s, void* u);
    // Ends the stream with `why` told to its owner (loop lock held).
    void end(Core& core, const char* why);
    void release_stream();

    std::weak_ptr<RecState> self_ref;
};

// ---------------------------------------------------------------------------------
// An output stream (the chimes).

struct PulseSound::Core::PlayState {
    std::weak_ptr<Core> core;
    std::weak_ptr<PlayState> self_ref;
    pa_stream* s = nullptr;
    OutputConfig config;
    std::size_t frame_bytes = 0;
    std::size_t sample_bytes = 0;
    OutputDataCallback data;
    StreamErrorCallback error;
    bool playing = false;
    bool ended = false;
    bool built = false;
    std::mutex error_mu;
    bool dropped = false;

    static void on_write(pa_stream* s, std::size_t nbytes, void* u);
    static void on_state(pa_stream* s, void* u);
    void end(Core& core, const char* why);
    void release_stream();
};

// ---------------------------------------------------------------------------------
// What both kinds of stream state do alike (RecState and PlayState), with the loop
// lock held.

// Waits, where the caller may, until the server has made the stream just connected.
// When it ended or failed instead, the stream is released and the error says whether
// the device or the server went away.
template <class State>
Status wait_stream_made(PulseSound::Core& core, const LoopLock& lock, State& st);

// Lists the new stream among the `live` ones (forgetting those gone) and hands it over.
template <class State>
void keep_stream(std::vector<std::weak_ptr<State>>& live, const std::shared_ptr<State>& st);

// The handles the daemon holds: dropping one stops the stream, after which no callback
// runs.
std::unique_ptr<InputStream> pulse_input_stream(std::shared_ptr<PulseSound::Core::RecState> st);
std::unique_ptr<OutputStream> pulse_output_stream(std::shared_ptr<PulseSound::Core::PlayState> st);

}  // namespace vantle::platform::pulse
