// Microphones: devices that can be unplugged, plugged back and stalled, and their
// input streams.
#include "platform/sim/audio.h"

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using MonoTime = Clock::MonoTime;
using audio_detail::Serial;
using audio_detail::Voice;
using audio_detail::kAmplitude;
using audio_detail::block_frames;
using audio_detail::sample_time;
using audio_detail::block_due;
using audio_detail::sample_bytes;
using audio_detail::store_sample;
using audio_detail::mix;

class SimInputStream final : public InputStream {
public:
    SimInputStream(std::weak_ptr<SimAudio::Core> core, std::shared_ptr<SimAudio::Core::Stream> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    ~SimInputStream() override {
        if (auto core = core_.lock()) {
            std::unique_lock lk(core->mu);
            (void)core->enter(lk, "drop_input_stream", Json{{"stream", s_->id}});
            s_->dropped = true;
            s_->playing = false;
        }
        s_->serial.drain();
    }
    Status play() override {
        auto core = core_.lock();
        if (!core) return Err("the machine is gone");
        std::unique_lock lk(core->mu);
        if (OSStatus st = core->enter(lk, "play", Json{{"stream", s_->id}}); st != kAudioNoError)
            return core->layer_error("play", st);
        if (s_->gone) return Err(SimAudio::kDeviceGone);
        if (s_->playing) return Ok();
        s_->playing = true;
        s_->origin = core->clock->now();
        s_->blocks = 0;
        const std::uint32_t frames = block_frames(s_->config.sample_rate);
        core->schedule_block(s_, block_due(s_->origin, 1, frames, s_->config.sample_rate));
        return Ok();
    }

private:
    std::weak_ptr<SimAudio::Core> core_;
    std::shared_ptr<SimAudio::Core::Stream> s_;
};

}  // namespace

LatchRef SimAudio::Core::fire_block(const std::shared_ptr<Stream>& s) {
    std::vector<std::uint8_t> bytes;
    std::size_t samples = 0;
    AudioTimeStamp captured;
    {
        std::lock_guard lk(mu);
        if (closing || s->dropped || s->gone || !s->playing) return nullptr;
        const std::uint32_t rate = s->config.sample_rate;
        const std::uint32_t frames = block_frames(rate);
        const std::uint64_t first = s->blocks * frames;
        ++s->blocks;
        schedule_block(s, block_due(s->origin, s->blocks + 1, frames, rate));
        Mic* m = mic_by_id(s->device);
        if (!m || m->stalled) return nullptr;
        auto values = mix({Voice{m->spec.tone_hz, {}}}, first, frames, rate, s->origin);
        // The tones are mixed at the common amplitude; a microphone may be quieter or louder.
        const double scale = m->spec.level / kAmplitude;
        for (double& v : values) v *= scale;
        const std::uint16_t ch = std::max<std::uint16_t>(s->config.channels, 1);
        const std::size_t sb = sample_bytes(s->config.format);
        samples = static_cast<std::size_t>(frames) * ch;
        bytes.resize(samples * sb);
        for (std::uint32_t i = 0; i < frames; ++i)
            for (std::uint16_t c = 0; c < ch; ++c)
                store_sample(s->config.format, values[i],
                             bytes.data() + (static_cast<std::size_t>(i) * ch + c) * sb);
        ++mic_blocks;
        captured.host_time = sample_time(s->origin, first, rate);
    }
    std::weak_ptr<Core> wc = weak_from_this();
    return s->serial.queue->post([wc, s, captured, bytes = std::move(bytes), samples] {
        auto core = wc.lock();
        if (!core) return;
        {
            std::lock_guard lk(core->mu);
            if (s->dropped || s->gone) return;
        }
        s->data(InputData{s->config.format, bytes.data(), samples, captured});
    });
}

AudioObjectID SimAudio::add_microphone(MicSpec spec) {
    const auto now = core_->clock->now();
    std::weak_ptr<SimAudio> self = weak_from_this();
    for (const auto& [at, plug] : {std::pair{spec.unplug_at_ms, false}, std::pair{spec.replug_at_ms, true}}) {
        if (!at) continue;
        const bool back = plug;
        core_->clock->schedule(now + std::chrono::milliseconds(*at), [self, name = spec.name, back]() -> LatchRef {
            if (auto a = self.lock()) back ? (void)a->plug_microphone(name) : (void)a->unplug_microphone(name);
            return nullptr;
        });
    }
    std::lock_guard lk(core_->mu);
    const AudioObjectID before = core_->default_input();
    const AudioObjectID id = core_->next_object++;
    core_->mics.push_back(Core::Mic{std::move(spec), id, false});
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return id;
}

void SimAudio::clear_microphones() {
    std::vector<std::string> names;
    {
        std::lock_guard lk(core_->mu);
        for (const auto& m : core_->mics) names.push_back(m.spec.name);
    }
    for (const auto& n : names) unplug_microphone(n);
    std::lock_guard lk(core_->mu);
    core_->mics.clear();
}

bool SimAudio::unplug_microphone(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    if (!m->spec.plugged) return true;
    const AudioObjectID before = core_->default_input();
    m->spec.plugged = false;
    // Its streams end: the layer reports the lost device to each of them.
    for (auto& [id, w] : core_->streams) {
        auto s = w.lock();
        if (!s || s->device != m->id || s->gone || s->dropped) continue;
        s->gone = true;
        s->playing = false;
        core_->post_stream_error(s, kDeviceGone);
    }
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return true;
}

bool SimAudio::plug_microphone(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    if (m->spec.plugged) return true;
    const AudioObjectID before = core_->default_input();
    m->spec.plugged = true;
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return true;
}

bool SimAudio::stall_microphone(const std::string& name, bool stalled) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    m->stalled = stalled;
    return true;
}

OSStatus SimAudio::default_input_device(AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_input_device"); st != kAudioNoError) return st;
    device = core_->default_input();
    return kAudioNoError;
}

Result<std::vector<InputConfigRange>> SimAudio::supported_input_configs(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "supported_input_configs", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("supported_input_configs", st);
    if (core_->output_by_id(device)) return std::vector<InputConfigRange>{};
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input) return std::vector<InputConfigRange>{};
    return std::vector<InputConfigRange>{{m->spec.channels, m->spec.rate, m->spec.rate, m->spec.format}};
}

Result<InputConfig> SimAudio::default_input_config(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_input_config", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("default_input_config", st);
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input) return Err("the device has no input");
    return InputConfig{m->spec.rate, m->spec.channels, m->spec.format};
}

Result<std::unique_ptr<InputStream>> SimAudio::build_input_stream(AudioObjectID device, const InputConfig& config,
                                                                  InputDataCallback data, StreamErrorCallback error,
                                                                  bool watch_alive) {
    std::unique_lock lk(core_->mu);
    Json detail{{"device", device},
                {"rate", config.sample_rate},
                {"channels", config.channels},
                {"format", std::string(sample_format_name(config.format))},
                {"watch_alive", watch_alive}};
    if (OSStatus st = core_->enter(lk, "build_input_stream", std::move(detail)); st != kAudioNoError)
        return core_->layer_error("build_input_stream", st);
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input || config.sample_rate != m->spec.rate || config.channels != m->spec.channels)
        return Err("the stream configuration is not supported");
    auto s = std::make_shared<Core::Stream>();
    s->id = core_->next_stream++;
    s->device = device;
    s->config = config;
    s->data = std::move(data);
    s->error = std::move(error);
    s->watch = watch_alive;
    s->serial = Serial::make(fmt::format("sim.audio.input.{}", s->id));
    Core::keep_stream(core_->streams, s);
    return std::unique_ptr<InputStream>(new SimInputStream(core_, s));
}

}  // namespace vantle::platform::sim
