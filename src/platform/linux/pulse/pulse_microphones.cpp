// Microphones: the server's sources (monitors left out) as input devices.
#include "platform/linux/pulse/pulse_core.h"
#include "platform/linux/pulse/pulse_sound.h"
#include "platform/linux/pulse/pulse_streams.h"

namespace vantle::platform::pulse {

// A sink has no input of its own, so it gets an empty list rather than an error; monitors and
// unknown ids count as gone. A source offers one range whose lowest and highest rates are both its
// own: a stereo source at 48000 Hz gives {2, 48000, 48000, F32}, whatever sample format the server
// holds it in.
Result<std::vector<InputConfigRange>> PulseSound::supported_input_configs(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (core_->sink_by_id(device)) return std::vector<InputConfigRange>{};
    const auto* s = core_->source_by_id(device);
    if (!s || s->monitor) return Err(kPulseDeviceGone);
    return std::vector<InputConfigRange>{{s->spec.channels, s->spec.rate, s->spec.rate, SampleFormat::F32}};
}

Result<InputConfig> PulseSound::default_input_config(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (core_->sink_by_id(device)) return Err("the device has no input");
    const auto* s = core_->source_by_id(device);
    if (!s || s->monitor) return Err(kPulseDeviceGone);
    return InputConfig{s->spec.rate, s->spec.channels, SampleFormat::F32};
}

Result<std::unique_ptr<InputStream>> PulseSound::build_input_stream(AudioObjectID device, const InputConfig& config,
                                                                    InputDataCallback data, StreamErrorCallback error,
                                                                    bool /*watch_alive: a lost source always ends the stream*/) {
    // Called before mu is taken: connecting runs callbacks that lock mu themselves.
    core_->ensure_connected();
    std::string source;
    {
        std::lock_guard lk(core_->mu);
        if (!core_->ready.load()) return Err(kPulseServerGone);
        const auto* s = core_->source_by_id(device);
        if (!s || s->monitor) return Err(kPulseDeviceGone);
        // Copied, because the entry may be erased by an event as soon as mu is released.
        source = s->name;
    }
    const auto spec = pulse_spec_of(config.sample_rate, config.channels, config.format);
    if (!spec) return Err("the stream configuration is not supported");

    auto st = std::make_shared<Core::RecState>();
    st->core = core_;
    st->self_ref = st;
    st->config = config;
    st->frame_bytes = pa_frame_size(&*spec);
    st->data = std::move(data);
    st->error = std::move(error);

    LoopLock lock(core_->loop);
    if (!core_->ctx) return Err(kPulseServerGone);
    st->s = pa_stream_new(core_->ctx, "vantled microphone", &*spec, nullptr);
    if (!st->s) return Err(pa_strerror(pa_context_errno(core_->ctx)));
    // The callbacks get a bare pointer, which does not keep the state alive.
    pa_stream_set_read_callback(st->s, &Core::RecState::on_read, st.get());
    pa_stream_set_state_callback(st->s, &Core::RecState::on_state, st.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // At 48000 Hz, stereo and four-byte samples, 50 ms come to 2400 frames, or 19200 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kFragment), &*spec));
    // The stream starts corked, so no data flows until it is uncorked, and the server may not move
    // it to another source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(st->s, source.c_str(), &attr, flags) < 0) {
        // Taken before the release, since later calls can overwrite the context's last error.
        std::string why = pa_strerror(pa_context_errno(core_->ctx));
        st->release_stream();
        return Err(why);
    }
    VANTLE_TRY(wait_stream_made(*core_, lock, *st));
    // Listed only once the server has made it; lost_server and shutdown reach open streams through
    // this list, which holds them weakly.
    keep_stream(core_->recs, st);
    return pulse_input_stream(std::move(st));
}

}  // namespace vantle::platform::pulse
