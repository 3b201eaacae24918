// A running tap's engine: its monitor streams, their placing on the tap's timeline, and
// the pace at which it hands blocks on.
#include "platform/linux/pulse/pulse_tap_engine.h"

#include <algorithm>
#include <limits>

namespace vantle::platform::pulse {

namespace {

// A tap hands a block on once its end is this far in the past: monitor streams deliver
// in fragments of kFragment behind the sink's own rendering, so their parts are in by then.
constexpr auto kTapDelay = std::chrono::milliseconds(250);
constexpr auto kTapTick = kFragment;
// How far past the open blocks a late stream is moved: fragments of a monitor come in
// bursts, more so on a busy machine.
constexpr std::int64_t kLateMargin = TapMix::kBlockFrames * 20;
// A playback stream that sent nothing for this long paused (corked, or starved).
constexpr auto kPauseAfter = std::chrono::milliseconds(100);

}  // namespace

void PulseSound::Core::Engine::on_read(pa_stream* s, std::size_t, void* u) {
    auto* m = static_cast<Monitor*>(u);
    Engine& e = *m->engine;
    constexpr std::size_t frame_bytes = sizeof(float) * TapMix::kChannels;
    for (;;) {
        const void* d = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &d, &n) < 0 || n == 0) return;
        const auto frames = static_cast<std::int64_t>(n / frame_bytes);
        if (!d) {
            m->placer.skip(frames);
            pa_stream_drop(s);
            continue;
        }
        if (e.mix && frames > 0) {
            // The server's time places the stream when it starts and after each
            // pause; in between its fragments follow each other by count. (A
            // monitor's reported latency moves by hundreds of milliseconds while its
            // fragments keep coming at the sink's pace, and following it would tear
            // holes into the sound.)
            const MonoTime now = e.core->opt.clock->now();
            if (m->arrival.advance(e.mix->frame_at(now) - frames, frames, frames_in(kPauseAfter, TapMix::kRate)))
                m->placer.anchored = false;
            // After a pause the stream moves on by what the server says, never back
            // onto what it already placed. (The server's timing is asked only then:
            // each question is a few calls into the library and system calls, for
            // every fragment.)
            std::int64_t placed = m->placer.next;
            if (!m->placer.anchored) {
                const MonoTime measured = pulse_read_time(s, now).value_or(now);
                placed = std::max(e.mix->frame_at(measured) + m->shift, m->placer.next);
            }
            std::int64_t at = m->placer.place(placed, frames, std::numeric_limits<std::int64_t>::max() / 2);
            // Late (a sink that reports more latency than the tap waits): placed a
            // little past the blocks still open, so that its next fragments, which
            // come at the same pace, stay in time.
            if (const std::int64_t edge = e.mix->next_frame(); at < edge) {
                const std::int64_t by = edge - at + kLateMargin;
                m->shift += by;
                m->placer.next += by;
                at += by;
            }
            e.mix->add(at, static_cast<const float*>(d), frames);
        }
        pa_stream_drop(s);
    }
}

void PulseSound::Core::Engine::on_state(pa_stream* s, void* u) {
    auto* m = static_cast<Monitor*>(u);
    const auto state = pa_stream_get_state(s);
    // Killed: its playback stream ended or moved; a move opens a fresh monitor.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->dead = true;
}

void PulseSound::Core::Engine::on_tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
    auto* e = static_cast<Engine*>(u);
    e->tick();
}

void PulseSound::Core::Engine::tick() {
    if (!running || !mix || !core->ctx) return;
    const MonoTime now = core->opt.clock->now();
    mix->deliver_until(mix->frame_at(now - kTapDelay), [&](const float* block, MonoTime stamp) {
        const AudioBuffer buffer{TapMix::kChannels,
                                 static_cast<std::uint32_t>(TapMix::kBlockFrames * TapMix::kChannels * sizeof(float)),
                                 block};
        const AudioBufferList list{std::span<const AudioBuffer>(&buffer, 1)};
        proc(&list, AudioTimeStamp{stamp});
    });
    // Monitors whose playback stream went are let go here, outside their callbacks.
    for (auto it = monitors.begin(); it != monitors.end();) {
        if (it->second->dead) {
            close_monitor(*it->second);
            it = monitors.erase(it);
        } else {
            ++it;
        }
    }
    if (pacer) pa_context_rttime_restart(core->ctx, pacer, pa_rtclock_now() + std::chrono::microseconds(kTapTick).count());
}

void PulseSound::Core::Engine::close_monitor(Monitor& m) {
    if (!m.s) return;
    pa_stream_set_read_callback(m.s, nullptr, nullptr);
    pa_stream_set_state_callback(m.s, nullptr, nullptr);
    if (pa_stream_get_state(m.s) == PA_STREAM_READY || pa_stream_get_state(m.s) == PA_STREAM_CREATING)
        pa_stream_disconnect(m.s);
    pa_stream_unref(m.s);
    m.s = nullptr;
}

bool PulseSound::Core::Engine::open_monitor(std::uint32_t input, std::uint32_t sink,
                                            const std::string& monitor_source) {
    static const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, TapMix::kRate, TapMix::kChannels};
    auto m = std::make_unique<Monitor>();
    m->engine = this;
    m->input = input;
    m->sink = sink;
    m->s = pa_stream_new(core->ctx, "vantled tap", &spec, nullptr);
    if (!m->s) return false;
    pa_stream_set_monitor_stream(m->s, input);
    pa_stream_set_read_callback(m->s, &Engine::on_read, m.get());
    pa_stream_set_state_callback(m->s, &Engine::on_state, m.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kFragment), &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(m->s, monitor_source.c_str(), &attr, flags) < 0) {
        close_monitor(*m);
        return false;
    }
    monitors[input] = std::move(m);
    return true;
}

void PulseSound::Core::Engine::start() {
    if (running || !core->ctx) return;
    running = true;
    mix.emplace(core->opt.clock->now());
    pacer = pa_context_rttime_new(core->ctx, pa_rtclock_now() + std::chrono::microseconds(kTapTick).count(),
                                  &Engine::on_tick, this);
}

void PulseSound::Core::Engine::stop() {
    running = false;
    if (pacer) {
        pa_threaded_mainloop_get_api(core->loop)->time_free(pacer);
        pacer = nullptr;
    }
    for (auto& [i, m] : monitors) close_monitor(*m);
    monitors.clear();
    mix.reset();
}

}  // namespace vantle::platform::pulse
