// The recording microphone: permission, device choice, the track's format, the input
// stream with its sample conversion into the processing chain and the microphone
// track, stream errors, and the device listeners that turn a changed or newly
// connected device into a reopen request for the capture supervisor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/chunk_times.h"
#include "audio/tracks.h"
#include "platform/audio.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle {
class EventSink;
}

namespace vantle::audio {

class MicChain;

// ---------------------------------------------------------------------------------
// Errors of the sound sources: a text with the causes behind it. The user is shown
// `text`; the log gets `with_causes()` ("text: cause: ...").
struct SourceError {
    std::string text;
    std::vector<std::string> causes;
    std::string with_causes() const;
};

// None for status 0, else "{operation} failed: {status}" with the status as
// "'abcd' (n)" when its four bytes are printable, else as the signed number.
std::optional<std::string> format_os_status(platform::OSStatus status, std::string_view operation);
// The same as a Status.
Status os_status(platform::OSStatus status, std::string_view operation);

// Raises the capture supervisor's audio reopen request for `sources` (SOURCE_* bits),
// stamped with `clock`.
void raise_audio_reopen(std::uint8_t sources, const platform::Clock& clock);

// ---------------------------------------------------------------------------------
// The microphone permission.

// (Asking for access is webcam::request_media_access, shared with the camera.)
// None when the microphone may be used, else the user's text: blocked, or (with a
// wait) the question still open. With a wait of 0 an open question lets the caller go on.
std::optional<std::string> microphone_permission(const platform::Platform& p, std::uint64_t wait_seconds);
// True exactly when microphone access is authorised; never asks.
bool av_authorization_status(const platform::Platform& p);

// ---------------------------------------------------------------------------------
// Devices and samples.

// A device that offers input: its input configurations can be read and are not empty.
bool is_input_device(platform::AudioDeviceLayer& layer, platform::AudioObjectID device);

// x * 32768 truncated toward zero, saturated to the 16-bit range; NaN gives 0.
std::int16_t mic_f32_to_i16(float x);
// One delivered block as interleaved 16-bit samples (i16 as it is, u16 with its top bit
// flipped, f32 by mic_f32_to_i16); `out` is replaced, its room reused. False for any
// other format.
bool convert_mic_block(const platform::InputData& data, std::vector<std::int16_t>& out);

// One block of the recording microphone: stamps the delivery for the supervisor's
// stall rule, drops an empty block, runs the processing chain and stores the block in
// the microphone track at the time its first frame was captured (`captured`, through
// `times`), in milliseconds since `start` on the recording clock. `block` is then
// storage for the next block (audio_track_push_block).
void process_mic_block(AudioTracks& tracks, MicChain& chain, const platform::Clock& clock,
                       platform::Clock::MonoTime start, ChunkTimes& times, const platform::AudioTimeStamp& captured,
                       std::vector<std::int16_t>& block);

// The text the user is shown when noise suppression cannot run at `rate` (Hz).
std::string noise_suppression_rate_warning(std::uint32_t rate);

// ---------------------------------------------------------------------------------
// The running microphone. Dropping it stops the stream; no callback runs afterwards.
class MicrophoneStream {
public:
    MicrophoneStream(std::unique_ptr<platform::InputStream> stream, platform::InputConfig config)
        : stream_(std::move(stream)), config_(config) {}
    const platform::InputConfig& config() const { return config_; }

private:
    std::unique_ptr<platform::InputStream> stream_;
    platform::InputConfig config_;
};

struct MicOpenResult {
    std::unique_ptr<MicrophoneStream> stream;  // null on failure
    SourceError error;
};

// Opens the microphone for a recording: the named device (none or empty: the system's
// default input) at its default configuration, into the microphone track of `tracks`
// with chunk times since `start`. The caller keeps the stream.
MicOpenResult open_recording_microphone(const platform::Platform& p, std::shared_ptr<AudioTracks> tracks,
                                        platform::Clock::MonoTime start,
                                        const std::optional<std::string>& device_name,
                                        std::shared_ptr<EventSink> sink);

// ---------------------------------------------------------------------------------
// Device listeners on the system's default devices and device list.

struct ListenerWants {
    bool taps = false;           // the default output device (process taps run)
    bool default_input = false;  // the default input device (the microphone follows it)
    bool device_list = false;    // the device list (the microphone failed to start)
    bool any() const { return taps || default_input || device_list; }
};

// What a notification asks for: for every property with its condition on, the reopen
// request gets its bits (the device list also starts the supervisor's attempt count
// over, at most once per 120 s).
void audio_device_listener(const ListenerWants& wants, std::span<const std::uint32_t> properties,
                           const platform::Clock& clock);

class DeviceListeners {
public:
    // Registers the wanted listeners; at the first failure the ones registered are
    // removed again and the error is returned.
    static Result<std::unique_ptr<DeviceListeners>> add(std::shared_ptr<platform::AudioHardware> hw,
                                                         std::shared_ptr<platform::Clock> clock, ListenerWants wants);
    // Removes every listener (failures ignored).
    ~DeviceListeners();
    DeviceListeners(const DeviceListeners&) = delete;
    DeviceListeners& operator=(const DeviceListeners&) = delete;

private:
    DeviceListeners(std::shared_ptr<platform::AudioHardware> hw) : hw_(std::move(hw)) {}
    std::shared_ptr<platform::AudioHardware> hw_;
    std::vector<std::pair<std::uint32_t, platform::ListenerToken>> registered_;
};

}  // namespace vantle::audio
