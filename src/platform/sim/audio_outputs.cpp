// Outputs: named devices, the default one, and their streams, whose played sound each
// device keeps for a test to read.
#include "platform/sim/audio.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using audio_detail::sample_bytes;

}  // namespace

// Asks the stream for its next 10 ms and keeps what it played in the device's record.
LatchRef SimAudio::Core::play_block(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Stream>& s,
                                    std::uint32_t frames) {
    // Counts samples over all channels: 480 frames in stereo are 960. A channel count of 0 is
    // treated as 1.
    const std::size_t samples = static_cast<std::size_t>(frames) * std::max<std::uint16_t>(s->channels, 1);
    // Released on every path, unlike capture_block, which can return with the lock held. The task
    // below takes the same mutex.
    lk.unlock();
    std::weak_ptr<Core> wc = weak_from_this();
    return s->serial.queue->post([wc, s, samples] {
        auto core = wc.lock();
        if (!core) return;
        {
            // The stream may have been dropped or ended while the task waited. The guard ends
            // before the callback, so the client's code runs without the mutex.
            std::lock_guard guard(core->mu);
            if (s->dropped || s->ended) return;
        }
        const std::size_t sb = sample_bytes(s->format);
        // Starts as zero bytes, so whatever the callback leaves unwritten is read as zeros.
        std::vector<std::uint8_t> bytes(samples * sb);
        OutputData out{s->format, bytes.data(), samples};
        s->output_data(out);
        // Silence is all zero bytes, or the middle value of unsigned 16-bit samples.
        bool silent = true;
        // Stops at the first sample that is not silent, so a block with sound is rarely scanned to
        // its end.
        for (std::size_t i = 0; i < samples && silent; ++i) {
            if (s->format == SampleFormat::U16) {
                std::uint16_t v;
                // Copied out because a byte buffer may not be read through a 16-bit pointer under
                // the aliasing rules.
                std::memcpy(&v, bytes.data() + i * 2, 2);
                silent = v == 32767 || v == 32768;
            } else {
                // Compares raw bytes, so a floating-point negative zero, whose sign bit is set,
                // counts as sound.
                for (std::size_t b = 0; b < sb; ++b) silent = silent && bytes[i * sb + b] == 0;
            }
        }
        // Silent blocks leave no trace, so the record's length is not elapsed time: sound, two
        // silent blocks and sound again are kept as two adjoining blocks.
        if (silent) return;
        // Locked again for the record. The device is looked up afresh by id, since it may have
        // been removed while the callback ran.
        std::lock_guard guard(core->mu);
        Output* o = core->output_by_id(s->device);
        // A block is kept whole or not at all, which keeps the record on sample boundaries. One
        // that fills it to exactly the limit still fits.
        if (!o || o->record.size() + bytes.size() > kRecordMaxBytes) return;
        o->record.insert(o->record.end(), bytes.begin(), bytes.end());
    });
}

// Announces a change while the default stays the same, so that listeners can be exercised without
// a second device.
void SimAudio::change_default_output() {
    std::lock_guard lk(core_->mu);
    core_->notify({kAudioHardwarePropertyDefaultOutputDevice});
}

AudioObjectID SimAudio::add_output(OutputSpec spec) {
    std::lock_guard lk(core_->mu);
    // A known name means an update in place: the id and the recorded sound stay, and nothing is
    // announced.
    if (Core::Output* o = core_->output_by_name(spec.name)) {
        o->spec = std::move(spec);
        return o->id;
    }
    // The first output keeps the speakers' id, the clock of the aggregate devices.
    const AudioObjectID id = core_->output_by_id(kOutputDevice) ? core_->next_object++ : kOutputDevice;
    core_->outputs.push_back(Core::Output{std::move(spec), id, {}});
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    // Only an output added while there is no default takes that role: the first one, or the first
    // after clear_outputs. Later ones need set_default_output.
    if (core_->default_out == kAudioObjectUnknown) {
        core_->default_out = id;
        changed.push_back(kAudioHardwarePropertyDefaultOutputDevice);
    }
    core_->notify(changed);
    return id;
}

// Forgets the devices with their records but ends no streams; sound they play finds no device in
// play_block and is not kept. The next add_output hands out kOutputDevice again and becomes the
// default.
void SimAudio::clear_outputs() {
    std::lock_guard lk(core_->mu);
    core_->outputs.clear();
    core_->default_out = kAudioObjectUnknown;
    core_->notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice});
}

// Listeners are told even if the named output was already the default.
bool SimAudio::set_default_output(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return false;
    core_->default_out = o->id;
    core_->notify({kAudioHardwarePropertyDefaultOutputDevice});
    return true;
}

std::optional<SimAudio::OutputRecord> SimAudio::output_record(const std::string& name, bool clear) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return std::nullopt;
    // The copy and the clearing happen under one lock, so no block can slip in between and be lost
    // to the reader.
    OutputRecord r{o->spec, o->record};
    if (clear) o->record.clear();
    return r;
}

// Ends the output's streams with the given error while the device itself stays listed, so new
// streams can be built on it. It gives true even if no stream was open.
bool SimAudio::fail_output_streams(const std::string& name, const std::string& error) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return false;
    core_->end_streams(Core::StreamKind::Output, o->id, error);
    return true;
}

OSStatus SimAudio::default_output_device(AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output_device"); st != kAudioNoError) return st;
    // The fault "no_default_output" (any status) leaves the machine without one.
    device = core_->faults.count("no_default_output") ? kAudioObjectUnknown : core_->default_out;
    // Having no default output is still success: the caller sees it from kAudioObjectUnknown and
    // not from the status.
    return kAudioNoError;
}

Result<std::optional<AudioObjectID>> SimAudio::default_output() {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output"); st != kAudioNoError)
        return core_->layer_error("default_output", st);
    // The same two cases as in default_output_device, told here by an empty optional, so
    // kAudioObjectUnknown never reaches the caller as an id.
    if (core_->faults.count("no_default_output") || core_->default_out == kAudioObjectUnknown)
        return std::optional<AudioObjectID>{};
    return std::optional<AudioObjectID>(core_->default_out);
}

Result<OutputConfig> SimAudio::default_output_config(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output_config", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("default_output_config", st);
    Core::Output* o = core_->output_by_id(device);
    // Outputs have no plugged flag, so a device counts as gone once it is no longer in the list.
    if (!o) return Err(kDeviceGone);
    return OutputConfig{o->spec.rate, o->spec.channels, o->spec.format};
}

Result<std::unique_ptr<OutputStream>> SimAudio::build_output_stream(AudioObjectID device, const OutputConfig& config,
                                                                    OutputDataCallback data,
                                                                    StreamErrorCallback error) {
    std::unique_lock lk(core_->mu);
    Json detail{{"device", device},
                {"rate", config.sample_rate},
                {"channels", config.channels},
                {"format", std::string(sample_format_name(config.format))}};
    if (OSStatus st = core_->enter(lk, "build_output_stream", std::move(detail)); st != kAudioNoError)
        return core_->layer_error("build_output_stream", st);
    Core::Output* o = core_->output_by_id(device);
    if (!o) return Err(kDeviceGone);
    // The format must match as well, unlike for input streams: play_block stores the raw bytes,
    // and readers of the record decode them by the device's format.
    if (config.sample_rate != o->spec.rate || config.channels != o->spec.channels || config.format != o->spec.format)
        return Err("the stream configuration is not supported");
    auto s = core_->add_stream(Core::StreamKind::Output, device, config.sample_rate, config.channels, config.format,
                               std::move(error));
    // Set before the lock is released, so no block can be asked of a stream that has no callback
    // yet.
    s->output_data = std::move(data);
    return sim_output_stream(core_, std::move(s));
}

}  // namespace vantle::platform::sim
