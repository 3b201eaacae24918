// Outputs: the server's sinks, and the chimes' playback stream on the default one.
#include "platform/linux/pulse/pulse_core.h"
#include "platform/linux/pulse/pulse_sound.h"
#include "platform/linux/pulse/pulse_streams.h"

namespace vantle::platform::pulse {

namespace {

// The chimes' stream plays silence while no chime sounds, so that a chime starts at once:
// it keeps kChimeLead queued ahead of the speakers (a chime is heard at most that late),
// asked for more kChimeRequest at a time. The server sets the speakers' own latency from
// these, (lead - 2 * request) / 2: 50 ms. Any less and the sink wakes, and hands every
// monitor of it a fragment, that much more often; a lead with no room over the requests
// pins the sink at its smallest latency and its monitors come in pieces of a few frames.
constexpr auto kChimeLead = std::chrono::milliseconds(150);
constexpr auto kChimeRequest = std::chrono::milliseconds(25);

}  // namespace

Result<std::optional<AudioObjectID>> PulseSound::default_output() {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    const AudioObjectID id = core_->default_sink_id();
    if (id == kAudioObjectUnknown) return std::optional<AudioObjectID>{};
    return std::optional<AudioObjectID>(id);
}

Result<OutputConfig> PulseSound::default_output_config(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    const auto* s = core_->sink_by_id(device);
    if (!s) return Err(kPulseDeviceGone);
    return OutputConfig{s->spec.rate, s->spec.channels, SampleFormat::F32};
}

Result<std::unique_ptr<OutputStream>> PulseSound::build_output_stream(AudioObjectID device, const OutputConfig& config,
                                                                      OutputDataCallback data,
                                                                      StreamErrorCallback error) {
    core_->ensure_connected();
    std::string sink;
    {
        std::lock_guard lk(core_->mu);
        if (!core_->ready.load()) return Err(kPulseServerGone);
        const auto* s = core_->sink_by_id(device);
        if (!s) return Err(kPulseDeviceGone);
        sink = s->name;
    }
    const auto spec = pulse_spec_of(config.sample_rate, config.channels, config.format);
    if (!spec) return Err("the stream configuration is not supported");

    auto st = std::make_shared<Core::PlayState>();
    st->core = core_;
    st->self_ref = st;
    st->config = config;
    st->frame_bytes = pa_frame_size(&*spec);
    st->sample_bytes = pa_sample_size(&*spec);
    st->data = std::move(data);
    st->error = std::move(error);

    LoopLock lock(core_->loop);
    if (!core_->ctx) return Err(kPulseServerGone);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    st->s = pa_stream_new_with_proplist(core_->ctx, "vantled chimes", &*spec, nullptr, props);
    pa_proplist_free(props);
    if (!st->s) return Err(pa_strerror(pa_context_errno(core_->ctx)));
    pa_stream_set_write_callback(st->s, &Core::PlayState::on_write, st.get());
    pa_stream_set_state_callback(st->s, &Core::PlayState::on_state, st.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kChimeLead), &*spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kChimeRequest), &*spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(st->s, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
        std::string why = pa_strerror(pa_context_errno(core_->ctx));
        st->release_stream();
        return Err(why);
    }
    VANTLE_TRY(wait_stream_made(*core_, lock, *st));
    keep_stream(core_->plays, st);
    return pulse_output_stream(std::move(st));
}

}  // namespace vantle::platform::pulse
