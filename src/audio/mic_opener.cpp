/*
 * Opens an input device and passes its samples, converted to 16-bit blocks, from the device
 * callback to a consumer through a bounded ring of buffers. Permission, device choice and format
 * are settled before the stream is built, and the resulting MicInput owns both the stream and the
 * receiving side. The callback never waits for room, and the consumer takes blocks oldest first.
 * Either side may leave first: the consumer still gets what is queued before it sees the channel
 * closed, while a departed consumer makes further offers fail. One mutex guards the ring and both
 * flags.
 */
#include "audio/mic_opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "audio/mic_input.h"
#include "util/fd_io.h"

namespace vantle::audio {

namespace {

constexpr const char* kNotConnected = "That microphone is not connected.";

// The sending end lives in the stream's data callback: when the layer drops the
// callback (the stream is gone), the consumer learns that the channel is closed.
struct SenderEnd {
    // Not copyable, since the destructor of a copy would close the channel while the callback is
    // still delivering.
    std::shared_ptr<MicBlockChannel> channel;
    explicit SenderEnd(std::shared_ptr<MicBlockChannel> c) : channel(std::move(c)) {}
    SenderEnd(const SenderEnd&) = delete;
    SenderEnd& operator=(const SenderEnd&) = delete;
    ~SenderEnd() { channel->close_sender(); }
};

// The formats convert_mic_block accepts. With any other, offer would refuse every block and the
// consumer would only see time-outs.
bool convertible(platform::SampleFormat f) {
    return f == platform::SampleFormat::I16 || f == platform::SampleFormat::U16 || f == platform::SampleFormat::F32;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Devices.

std::optional<platform::AudioObjectID> default_input_device(const platform::Platform& p) {
    // Starts as unknown, and a successful status alone is not enough: an unknown id also means
    // there is no default input.
    platform::AudioObjectID dev = platform::kAudioObjectUnknown;
    if (!p.audio || p.audio->default_input_device(dev) != platform::kAudioNoError ||
        dev == platform::kAudioObjectUnknown)
        return std::nullopt;
    return dev;
}

// The name must match exactly, and the first match wins when two inputs share it. A device whose
// name cannot be read is passed over, and an output-only device of the same name is never chosen.
std::optional<platform::AudioObjectID> input_device_named(platform::AudioDeviceLayer& layer, std::string_view name) {
    auto list = layer.devices();
    if (!list.ok()) return std::nullopt;
    for (platform::AudioObjectID dev : *list) {
        if (!is_input_device(layer, dev)) continue;
        auto dev_name = layer.device_name(dev);
        if (dev_name.ok() && *dev_name == name) return dev;
    }
    return std::nullopt;
}

std::optional<platform::AudioObjectID> choose_input_device(const platform::Platform& p, std::string_view name) {
    // The default comes from `p.audio`, a name is looked up through `p.audio_devices`; a result
    // therefore does not prove that the latter is set, and callers test it themselves.
    if (name.empty()) return default_input_device(p);
    if (!p.audio_devices) return std::nullopt;
    return input_device_named(*p.audio_devices, name);
}

// ---------------------------------------------------------------------------------
// The channel.

bool MicBlockChannel::offer(const platform::InputData& data) {
    {
        std::lock_guard lk(mu_);
        // When the ring is full the new block is lost and the older ones stay in order.
        if (receiver_gone_ || count_ == CAPACITY) return false;
        // The first free slot behind the queued ones. In a ring of 4 with head_ 3 and count_ 2,
        // the blocks sit in slots 3 and 0, and the new one goes to (3 + 2) % 4 = 1.
        auto& slot = slots_[(head_ + count_) % CAPACITY];
        // count_ rises only after a successful conversion, so a slot left by a failed one stays
        // outside the queue and is overwritten later.
        if (!convert_mic_block(data, slot)) return false;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

MicBlockChannel::Received MicBlockChannel::receive(std::vector<std::int16_t>& out, std::chrono::nanoseconds timeout,
                                                   const platform::Clock& clock) {
    // The time-out is kept on the injected clock; the variable is only woken or polled
    // in short steps, so a manual clock that moves ends the wait too.
    constexpr auto kStep = std::chrono::milliseconds(5);
    const auto deadline = clock.now() + timeout;
    std::unique_lock lk(mu_);
    for (;;) {
        if (count_ > 0) {
            // Swapping avoids a copy and leaves the caller's old buffer in the slot, where the
            // next conversion reuses its room. What `out` held before is therefore lost to the
            // caller.
            std::swap(out, slots_[head_]);
            head_ = (head_ + 1) % CAPACITY;
            --count_;
            return Received::Block;
        }
        // Tested after the queue, so blocks delivered before the stream ended are still handed
        // out.
        if (sender_gone_) return Received::Closed;
        const auto now = clock.now();
        if (now >= deadline) return Received::TimedOut;
        cv_.wait_for(lk, std::min<std::chrono::nanoseconds>(deadline - now, kStep));
    }
}

void MicBlockChannel::close_sender() {
    {
        std::lock_guard lk(mu_);
        sender_gone_ = true;
    }
    // Wakes a waiting receive, so that it reports Closed without sleeping out its step.
    cv_.notify_all();
}

void MicBlockChannel::close_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    // Discards what is queued. head_ can stay where it is, since an empty ring may start at any
    // slot.
    count_ = 0;
}

// A snapshot: the callback may add a block as soon as the lock is released.
std::size_t MicBlockChannel::queued() const {
    std::lock_guard lk(mu_);
    return count_;
}

// ---------------------------------------------------------------------------------
// MicInput.

MicInput::MicInput(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<MicBlockChannel> channel,
                   std::uint32_t sample_rate, std::uint16_t channels)
    : stream_(std::move(stream)), channel_(std::move(channel)), sample_rate_(sample_rate), channels_(channels) {}

// The running stream is stopped before the new one is taken over. Without the self test, that stop
// would destroy the very stream to be kept. `other` is left with null pointers, so its destructor
// has nothing to stop.
MicInput& MicInput::operator=(MicInput&& other) noexcept {
    if (this != &other) {
        stop();
        stream_ = std::move(other.stream_);
        channel_ = std::move(other.channel_);
        sample_rate_ = other.sample_rate_;
        channels_ = other.channels_;
    }
    return *this;
}

MicInput::~MicInput() { stop(); }

void MicInput::stop() {
    // The stream first: after it is gone no callback offers another block.
    stream_.reset();
    // Null after a move or an earlier stop, which makes repeated calls harmless.
    if (channel_) channel_->close_receiver();
    channel_.reset();
}

// ---------------------------------------------------------------------------------
// Opening.

Result<MicInput> open_microphone(const platform::Platform& p, std::string_view device_name) {
    if (auto refused = microphone_permission(p, MIC_OPEN_PERMISSION_WAIT_SECONDS)) return Err(*refused);

    const auto device = choose_input_device(p, device_name);
    if (!device || !p.audio_devices) return Err(kNotConnected);
    platform::AudioDeviceLayer& layer = *p.audio_devices;

    auto config = layer.default_input_config(*device);
    if (!config.ok()) return Err(fmt::format("Could not read the microphone: {}", config.error()));
    if (!convertible(config->format))
        return Err(fmt::format("This microphone uses a format Vantle cannot read ({}).",
                               platform::sample_format_name(config->format)));

    auto channel = std::make_shared<MicBlockChannel>();
    // Shared, so copies of the callback hold one and the same end, and the channel closes when the
    // last of them is gone.
    auto sender = std::make_shared<SenderEnd>(channel);
    // A full channel, or one whose consumer is gone, drops the block.
    auto on_data = [sender](const platform::InputData& in) { (void)sender->channel->offer(in); };
    // Leaves the callback as the only holder, so the channel closes as soon as the layer drops it,
    // even while this function is still running.
    sender.reset();
    auto on_error = [](const std::string& error) { write_stderr_line("[vantle/mic-test] " + error); };
    auto stream = layer.build_input_stream(*device, *config, std::move(on_data), std::move(on_error), false);
    if (!stream.ok()) return Err(fmt::format("Could not open the microphone: {}", stream.error()));
    // On failure the local result goes out of scope, which destroys the stream that was built.
    if (auto played = (*stream)->play(); !played.ok())
        return Err(fmt::format("Could not start the microphone: {}", played.error()));
    // Rate and channel count travel with the input because the blocks are bare interleaved
    // samples.
    return MicInput(std::move(*stream), std::move(channel), config->sample_rate, config->channels);
}

}  // namespace vantle::audio
