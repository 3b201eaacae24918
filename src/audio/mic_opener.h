// The microphone for the microphone test and voice commands: an input device opened on
// its own, apart from the recording microphone, whose blocks of 16-bit samples arrive
// unprocessed on a bounded channel.
//
// Threads: the device's callbacks offer blocks on the layer's callback thread and
// never wait; one consumer receives on its own thread.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle::audio {

// ---------------------------------------------------------------------------------
// Choosing an input device (shared by the opener, the level meter and the routing check).

// The system's default input device; none when the query fails or there is none.
std::optional<platform::AudioObjectID> default_input_device(const platform::Platform& p);
// The first device, in the layer's order, that offers input and whose name equals
// `name` byte for byte; none when the list cannot be read or nothing matches.
std::optional<platform::AudioObjectID> input_device_named(platform::AudioDeviceLayer& layer, std::string_view name);
// An empty name is the default input device, any other the named one.
std::optional<platform::AudioObjectID> choose_input_device(const platform::Platform& p, std::string_view name);

// ---------------------------------------------------------------------------------
// The channel of sample blocks.

// A bounded single-consumer channel of 16-bit sample blocks. The slots keep their
// storage: a block is converted into a slot and swapped out to the consumer, so once
// the blocks have their usual size nothing is allocated per block.
class MicBlockChannel {
public:
    static constexpr std::size_t CAPACITY = 256;

    enum class Received { Block, TimedOut, Closed };

    // Converts the delivered block into a free slot without waiting; false (the block
    // dropped) when the channel is full or the consumer is gone.
    bool offer(const platform::InputData& data);
    // Waits until a block is there, the sending side is gone, or `timeout` has passed on
    // `clock`. On Block, `out` holds the block (its old storage goes back to the slot).
    // Blocks still queued are received before Closed is reported.
    Received receive(std::vector<std::int16_t>& out, std::chrono::nanoseconds timeout, const platform::Clock& clock);

    void close_sender();
    void close_receiver();
    std::size_t queued() const;

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::array<std::vector<std::int16_t>, CAPACITY> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool sender_gone_ = false;
    bool receiver_gone_ = false;
};

// ---------------------------------------------------------------------------------
// The opened microphone.

// A running input stream and the receiving end of its blocks. Dropping it stops the
// stream (no callback runs afterwards) and closes the channel; it has no other
// operation than receiving.
class MicInput {
public:
    MicInput(std::unique_ptr<platform::InputStream> stream, std::shared_ptr<MicBlockChannel> channel,
             std::uint32_t sample_rate, std::uint16_t channels);
    MicInput(MicInput&&) noexcept = default;
    MicInput& operator=(MicInput&&) noexcept;
    ~MicInput();

    MicBlockChannel::Received receive(std::vector<std::int16_t>& out, std::chrono::nanoseconds timeout,
                                      const platform::Clock& clock) {
        return channel_->receive(out, timeout, clock);
    }
    std::uint32_t sample_rate() const { return sample_rate_; }
    std::uint16_t channels() const { return channels_; }

private:
    void stop();

    std::unique_ptr<platform::InputStream> stream_;
    std::shared_ptr<MicBlockChannel> channel_;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
};

// How long the opener waits for the user's answer when the system asks for the
// microphone permission.
inline constexpr std::uint64_t MIC_OPEN_PERMISSION_WAIT_SECONDS = 15;

// Opens the input device `device_name` (empty: the system's default input) at its
// default configuration, converting its blocks to 16 bits: the running MicInput, or
// the user's text (the permission's, "That microphone is not connected.", a format
// Vantle cannot read, or the layer's failure to read, open or start it).
Result<MicInput> open_microphone(const platform::Platform& p, std::string_view device_name);

}  // namespace vantle::audio
