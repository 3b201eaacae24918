// A running tap's engine: its monitor streams, their placing on the tap's timeline, and
// the pace at which it hands blocks on.
#include "platform/linux/pulse/pulse_tap_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/log.h"

namespace vantle::platform::pulse {

namespace {

constexpr auto kTapTick = kFragment;
// How often at most the log tells of sound the tap could not place.
constexpr auto kTellEvery = std::chrono::seconds(10);

}  // namespace

void PulseSound::Core::Engine::on_read(pa_stream*, std::size_t, void* u) {
    auto* m = static_cast<Monitor*>(u);
    m->engine->read(*m);
}

void PulseSound::Core::Engine::read(Monitor& m) {
    constexpr std::size_t frame_bytes = sizeof(float) * TapMix::kChannels;
    while (m.s) {
        const void* d = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(m.s, &d, &n) < 0 || n == 0) return;
        const auto frames = static_cast<std::int64_t>(n / frame_bytes);
        if (!d) {
            m.timeline.skip(frames);
        } else if (mix && frames > 0) {
            const MonoTime now = core->opt.clock->now();
            // A fragment that waits for the server's word stays at the head of the
            // queue (peeked, not dropped); the report, or the next fragment, reads on.
            const auto hold = m.timeline.hold(frames, mix->frame_at(now));
            if (hold.ask) want_timing(m, true);
            if (hold.wait) return;
            const auto placed = m.timeline.place(*mix, static_cast<const float*>(d), frames, mix->frame_at(now));
            left_late += placed.late;
            left_early += placed.early;
            moved += placed.moved ? 1 : 0;
        }
        pa_stream_drop(m.s);
    }
}

void PulseSound::Core::Engine::on_timing(pa_stream* s, void* u) {
    auto* m = static_cast<Monitor*>(u);
    Engine& e = *m->engine;
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!e.mix || !ti || (ti->timestamp.tv_sec == m->reported.tv_sec && ti->timestamp.tv_usec == m->reported.tv_usec))
        return;
    m->reported = ti->timestamp;
    const auto heard = pulse_heard_at(*ti, *pa_stream_get_sample_spec(s), e.core->opt.clock->now(),
                                      std::chrono::system_clock::now());
    if (!heard) return;
    if (m->timeline.report(heard->frame, e.mix->frame_at(heard->at))) e.want_timing(*m, false);
    e.read(*m);
}

void PulseSound::Core::Engine::want_timing(Monitor& m, bool at_once) {
    if (m.s && mix) m.asks.want(mix->frame_at(core->opt.clock->now()), at_once, [&] { return ask_timing(m); });
}

bool PulseSound::Core::Engine::ask_timing(Monitor& m) {
    pa_operation* op = pa_stream_update_timing_info(m.s, nullptr, nullptr);
    if (!op) return false;
    pa_operation_unref(op);
    return true;
}

void PulseSound::Core::Engine::tell_losses(MonoTime now) {
    // Holding back up to a tenth of a second past the usual delay is not worth a line.
    constexpr std::int64_t kHeldWorthTelling = TapMix::kRate / 10;
    const bool held = held_most > kHeldWorthTelling;
    if ((left_late == 0 && left_early == 0 && moved == 0 && !held) || (told && now - *told < kTellEvery)) return;
    const auto ms = [](std::int64_t frames) { return frames * 1000 / TapMix::kRate; };
    std::string what;
    if (held)
        what = fmt::format("sound came late; the tap held its time back up to {} ms longer for it", ms(held_most));
    if (left_late > 0)
        what += fmt::format("{}{} ms of sound came after the tap had handed its time on and was left out",
                            what.empty() ? "" : "; ", ms(left_late));
    if (left_early > 0)
        what += fmt::format("{}{} ms of sound lay too far ahead of the tap and was left out", what.empty() ? "" : "; ",
                            ms(left_early));
    if (moved > 0)
        what += fmt::format("{}a stream was placed afresh by the server's timing {} time(s)", what.empty() ? "" : "; ",
                            moved);
    write_log_line("audio: tap: " + what);
    left_late = left_early = moved = held_most = 0;
    told = now;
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
    const std::int64_t frame = mix->frame_at(now);
    // A block waits for the sound of every stream that plays, as long as it is on its
    // way (a busy machine), kTapMostLate at most; a corked stream sends none.
    const std::int64_t usual = mix->frame_at(now - kTapDelay);
    std::int64_t upto = usual;
    for (auto& [index, m] : monitors)
        if (m->s && !m->dead && !m->corked) upto = std::min(upto, m->timeline.hand_on_limit(frame));
    held_most = std::max(held_most, usual - upto);
    mix->deliver_until(upto, [&](const float* block, MonoTime stamp) {
        const AudioBuffer buffer{TapMix::kChannels,
                                 static_cast<std::uint32_t>(TapMix::kBlockFrames * TapMix::kChannels * sizeof(float)),
                                 block};
        const AudioBufferList list{std::span<const AudioBuffer>(&buffer, 1)};
        proc(&list, AudioTimeStamp{stamp});
    });
    tell_losses(now);
    // Monitors whose playback stream went are let go here, outside their callbacks; the
    // others make the asks for timing reports that waited for their time.
    for (auto it = monitors.begin(); it != monitors.end();) {
        Monitor& m = *it->second;
        if (m.dead) {
            close_monitor(m);
            it = monitors.erase(it);
            continue;
        }
        if (m.s) m.asks.due(frame, [&] { return ask_timing(m); });
        ++it;
    }
    if (pacer) pa_context_rttime_restart(core->ctx, pacer, pa_rtclock_now() + std::chrono::microseconds(kTapTick).count());
}

void PulseSound::Core::Engine::close_monitor(Monitor& m) {
    if (!m.s) return;
    pa_stream_set_read_callback(m.s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(m.s, nullptr, nullptr);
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
    pa_stream_set_latency_update_callback(m->s, &Engine::on_timing, m.get());
    pa_stream_set_state_callback(m->s, &Engine::on_state, m.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kFragment), &spec));
    // The server's timing reports place the stream (MonitorTimeline); libpulse's
    // interpolation between them is not used.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
    if (pa_stream_connect_record(m->s, monitor_source.c_str(), &attr, flags) < 0) {
        close_monitor(*m);
        return false;
    }
    if (mix) m->timeline.opened(mix->frame_at(core->opt.clock->now()));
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
