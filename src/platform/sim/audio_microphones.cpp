// Microphones: devices that can be unplugged, plugged back and stalled, and their
// input streams.
#include "platform/sim/audio.h"

#include <algorithm>

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using audio_detail::kAmplitude;
using audio_detail::sample_time;
using audio_detail::sample_bytes;
using audio_detail::store_sample;
using audio_detail::mix;

}  // namespace

// Call it with `lk` held. For an unknown or stalled microphone it returns null with the lock still
// held; otherwise it releases the lock before posting the block to the stream's queue, and returns
// what `post` gives. A caller that goes on using shared state must therefore check which of the
// two happened.
LatchRef SimAudio::Core::capture_block(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Stream>& s,
                                       std::uint64_t first, std::uint32_t frames) {
    Mic* m = mic_by_id(s->device);
    if (!m || m->stalled) return nullptr;
    // One value per frame, starting at frame `first` of the stream, so consecutive blocks join up
    // when each `first` follows on from the last block.
    auto values = mix({Voice{m->spec.tone_hz, {}}}, first, frames, s->rate, s->origin);
    // The tones are mixed at the common amplitude; a microphone may be quieter or louder.
    const double scale = m->spec.level / kAmplitude;
    for (double& v : values) v *= scale;
    // A channel count of 0 is treated as 1, so the buffer is never sized by a zero factor.
    const std::uint16_t ch = std::max<std::uint16_t>(s->channels, 1);
    const std::size_t sb = sample_bytes(s->format);
    const std::size_t samples = static_cast<std::size_t>(frames) * ch;
    std::vector<std::uint8_t> bytes(samples * sb);
    // The same value goes to every channel, interleaved by frame. With 2 channels and 2-byte
    // samples, frame 3 channel 1 is sample 3 * 2 + 1 = 7, at byte 14.
    for (std::uint32_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < ch; ++c)
            store_sample(s->format, values[i], bytes.data() + (static_cast<std::size_t>(i) * ch + c) * sb);
    // Counted under the lock when the block is made, so a block that its task later discards is
    // still in the count.
    ++mic_blocks;
    AudioTimeStamp captured;
    // The stamp is the time of the block's first frame, not of its delivery.
    captured.host_time = sample_time(s->origin, first, s->rate);
    // The posted task takes this same mutex, so it is released first. `m` must not be used from
    // here on, because another thread may now change the list of microphones.
    lk.unlock();
    // A weak reference, so a task waiting in the queue does not keep the core alive.
    std::weak_ptr<Core> wc = weak_from_this();
    return s->serial.queue->post([wc, s, captured, bytes = std::move(bytes), samples] {
        auto core = wc.lock();
        if (!core) return;
        {
            // Checked when the task runs, since the stream may have been dropped or ended after
            // the block was queued. The inner scope frees the mutex before the callback, which may
            // then call back into the simulator without deadlock.
            std::lock_guard guard(core->mu);
            if (s->dropped || s->ended) return;
        }
        // The bytes belong to the task, so the pointer handed to the callback is good only as long
        // as the task exists. `samples` counts all channels together, not frames.
        s->input_data(InputData{s->format, bytes.data(), samples, captured});
    });
}

// Plans the optional unplug and replug on the clock, then lists the microphone under a fresh id
// and announces the new device. The clock is read once, so both delays count from the same moment.
AudioObjectID SimAudio::add_microphone(MicSpec spec) {
    const auto now = core_->clock->now();
    std::weak_ptr<SimAudio> self = weak_from_this();
    // With 500 and 800 the microphone goes away 500 ms from now and is back 300 ms later. A delay
    // of 0 still counts as given, because the test below is on the optional and not on its value.
    for (const auto& [at, plug] : {std::pair{spec.unplug_at_ms, false}, std::pair{spec.replug_at_ms, true}}) {
        if (!at) continue;
        // A plain copy, because lambdas could not capture a structured binding before C++20.
        const bool back = plug;
        // The name is copied here because `spec` is moved into the list further down. The
        // microphone is looked up by that name when the timer fires, so one that has been cleared
        // by then is simply not found and the result is ignored.
        core_->clock->schedule(now + std::chrono::milliseconds(*at), [self, name = spec.name, back]() -> LatchRef {
            if (auto a = self.lock()) back ? (void)a->plug_microphone(name) : (void)a->unplug_microphone(name);
            return nullptr;
        });
    }
    std::lock_guard lk(core_->mu);
    // Taken before the list changes, so the default input is announced only if this microphone
    // really altered it.
    const AudioObjectID before = core_->default_input();
    const AudioObjectID id = core_->next_object++;
    core_->mics.push_back(Core::Mic{std::move(spec), id, false});
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return id;
}

// Unplugs each microphone first, so that open streams get their error and listeners their notices,
// and only then empties the list.
void SimAudio::clear_microphones() {
    std::vector<std::string> names;
    {
        // The names are copied in a scope of their own because unplug_microphone locks the same
        // non-recursive mutex; calling it with the lock held would deadlock.
        std::lock_guard lk(core_->mu);
        for (const auto& m : core_->mics) names.push_back(m.spec.name);
    }
    for (const auto& n : names) unplug_microphone(n);
    std::lock_guard lk(core_->mu);
    core_->mics.clear();
}

// False means only that the name is unknown. A microphone that is already out gives true without a
// second notice. The entry stays in the list with its id and settings, which is what lets
// plug_microphone bring it back.
bool SimAudio::unplug_microphone(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    if (!m->spec.plugged) return true;
    const AudioObjectID before = core_->default_input();
    m->spec.plugged = false;
    // Its streams end: the layer reports the lost device to each of them.
    core_->end_streams(Core::StreamKind::Input, m->id, kDeviceGone);
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return true;
}

// The device returns under its old id. Streams that ended at the unplug are not revived; a client
// has to build new ones.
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

// Only sets the flag that capture_block tests: the stream stays open, gets no data and sees no
// error. Plugging and unplugging leave the flag as it is.
bool SimAudio::stall_microphone(const std::string& name, bool stalled) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    m->stalled = stalled;
    return true;
}

OSStatus SimAudio::default_input_device(AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    // On a failing status `device` is left untouched, so callers must test the status before
    // reading it.
    if (OSStatus st = core_->enter(lk, "default_input_device"); st != kAudioNoError) return st;
    device = core_->default_input();
    return kAudioNoError;
}

Result<std::vector<InputConfigRange>> SimAudio::supported_input_configs(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "supported_input_configs", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("supported_input_configs", st);
    // An output is a known device without input, so it gets an empty list, while an unknown or
    // unplugged device gets an error.
    if (core_->output_by_id(device)) return std::vector<InputConfigRange>{};
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input) return std::vector<InputConfigRange>{};
    // The microphone's single rate fills both ends of the range: a 48000 Hz one offers 48000 to
    // 48000.
    return std::vector<InputConfigRange>{{m->spec.channels, m->spec.rate, m->spec.rate, m->spec.format}};
}

Result<InputConfig> SimAudio::default_input_config(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_input_config", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("default_input_config", st);
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    // Here a device without input is an error, unlike the empty list of supported_input_configs,
    // because there is no configuration to return.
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
    // Rate and channels must equal the microphone's. The format is not compared, since
    // capture_block writes samples in the format the stream was built with.
    if (!m->spec.input || config.sample_rate != m->spec.rate || config.channels != m->spec.channels)
        return Err("the stream configuration is not supported");
    auto s = core_->add_stream(Core::StreamKind::Input, device, config.sample_rate, config.channels, config.format,
                               std::move(error));
    // Set before the lock is released, so capture_block, which runs under the lock, cannot meet
    // the stream without its callback.
    s->input_data = std::move(data);
    return sim_input_stream(core_, std::move(s));
}

}  // namespace vantle::platform::sim
