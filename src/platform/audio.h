// The machine's sound: the audio hardware layer (process objects, process taps,
// aggregate devices with their I/O procedures, the default devices and listeners on
// the system's properties), the audio device layer that opens input and output devices
// as callback streams, and the privacy permission for capture devices.
//
// The calls have the shape of the system's own: failures are status codes (OSStatus,
// 0 = no error), callbacks arrive on threads of the layer (never on the caller's), and
// nothing here decides what the daemon does with an answer. The daemon turns the codes
// into texts, picks devices, converts samples and chooses what to reopen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "util/result.h"

namespace vantle::platform {

using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

inline constexpr OSStatus kAudioNoError = 0;
inline constexpr AudioObjectID kAudioObjectUnknown = 0;
// The system object, owner of the global properties.
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

// A four-character code as the system writes it ('dIn ' is 0x64496E20).
constexpr std::uint32_t four_char_code(const char (&c)[5]) {
    return (std::uint32_t(std::uint8_t(c[0])) << 24) | (std::uint32_t(std::uint8_t(c[1])) << 16) |
           (std::uint32_t(std::uint8_t(c[2])) << 8) | std::uint32_t(std::uint8_t(c[3]));
}

// Properties of the system object that listeners can watch.
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultInputDevice = four_char_code("dIn ");
inline constexpr std::uint32_t kAudioHardwarePropertyDefaultOutputDevice = four_char_code("dOut");
inline constexpr std::uint32_t kAudioHardwarePropertyDevices = four_char_code("dev#");

// Some of the system's status codes.
inline constexpr OSStatus kAudioHardwareUnspecifiedError = four_char_code("what");
inline constexpr OSStatus kAudioHardwareBadObjectError = 560947818;  // '!obj'
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = four_char_code("who?");
inline constexpr OSStatus kAudioHardwareIllegalOperationError = four_char_code("nope");
inline constexpr OSStatus kAudioHardwareNotRunningError = four_char_code("stop");

// ---------------------------------------------------------------------------------
// Stream formats.

inline constexpr std::uint32_t kAudioFormatLinearPCM = four_char_code("lpcm");
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

// The stream basic description of a tap's sound, field for field.
struct StreamBasicDescription {
    double sample_rate = 0;
    std::uint32_t format_id = 0;
    std::uint32_t format_flags = 0;
    std::uint32_t bytes_per_packet = 0;
    std::uint32_t frames_per_packet = 0;
    std::uint32_t bytes_per_frame = 0;
    std::uint32_t channels_per_frame = 0;
    std::uint32_t bits_per_channel = 0;
    std::uint32_t reserved = 0;
};

// ---------------------------------------------------------------------------------
// When delivered sound was captured.

// The time stamp of a delivered block: when its first frame was captured, as the layer
// knows it (a device's sample clock, the host time of an I/O cycle, the sound server's
// capture time). It is read on the monotonic time of the platform's `Clock`; a layer
// whose own stamps count in another base (host ticks, the server's clock) converts them
// into that time before it calls back. None: the layer has no stamp for the block.
struct AudioTimeStamp {
    std::optional<Clock::MonoTime> host_time;
};

// ---------------------------------------------------------------------------------
// Process taps and aggregate devices.

// One buffer of an I/O cycle: `channels` interleaved channels (1 in a non-interleaved
// format, where each channel has a buffer of its own). `data` may be null.
struct AudioBuffer {
    std::uint32_t channels = 0;
    std::uint32_t byte_size = 0;
    const void* data = nullptr;
};

// The input side of one I/O cycle of a device.
struct AudioBufferList {
    std::span<const AudioBuffer> buffers;
};

// A device's input procedure: called for every I/O cycle on a thread of the layer,
// with the cycle's input (null when the cycle has none) and the time its first frame
// was captured. Must not block.
using DeviceIOProc = std::function<void(const AudioBufferList* input, const AudioTimeStamp& input_time)>;
using IOProcID = std::uint64_t;

enum class TapKind {
    // A stereo mixdown of the listed processes.
    MixdownOfProcesses,
    // A stereo tap of the whole system's output except the listed processes.
    GlobalExcludingProcesses,
};

// A tap's description object (what the system's tap description class holds).
struct TapDescription {
    TapKind kind = TapKind::MixdownOfProcesses;
    std::vector<AudioObjectID> processes;  // process objects
    std::string name;
    bool is_private = false;
    // 0: the tapped processes stay audible.
    std::int32_t mute_behavior = 0;
};

struct AggregateTapEntry {
    std::string uid;
    bool drift_compensation = false;
};

// The description of a private aggregate device (its dictionary).
struct AggregateDeviceDescription {
    std::string name;
    std::string uid;
    std::string master_uid;  // the clock device
    bool is_private = false;
    bool stacked = false;
    bool tap_auto_start = false;
    std::vector<std::string> sub_device_uids;
    std::vector<AggregateTapEntry> taps;
};

// What is looked up at run time before process taps can be used.
struct TapSupport {
    bool create_function = false;      // the create-tap function
    bool destroy_function = false;     // the destroy-tap function
    bool description_class = false;    // the tap description class
};

// Notified with the properties that changed (several may come at once), on a
// notification thread of the layer.
using PropertyListener = std::function<void(std::span<const std::uint32_t> properties)>;
using ListenerToken = std::uint64_t;

// How long at most a process tap holds its sound back for streams whose fragments come
// late (a busy machine), before it hands that time on without them: the latest a tap's
// block reaches its track after the time it covers.
inline constexpr std::chrono::milliseconds kTapMostLate{2000};

class AudioHardware {
public:
    virtual ~AudioHardware() = default;

    virtual TapSupport tap_support() const = 0;

    // The system's process objects: the byte size of the list, then the list itself.
    virtual OSStatus process_object_list_size(std::uint32_t& bytes) = 0;
    virtual OSStatus process_object_list(std::vector<AudioObjectID>& objects) = 0;
    // A process object's pid.
    virtual OSStatus process_pid(AudioObjectID process, std::int32_t& pid) = 0;
    // The process object of a pid (kAudioObjectUnknown when the system keeps none for
    // it), as the system's pid translation gives it.
    virtual OSStatus translate_pid(std::int32_t pid, AudioObjectID& process) = 0;

    // Makes a description object; none when the initialiser gives nothing.
    virtual std::optional<TapDescription> new_tap_description(TapKind kind,
                                                              std::vector<AudioObjectID> processes) = 0;
    virtual OSStatus create_process_tap(const TapDescription& description, AudioObjectID& tap) = 0;
    virtual OSStatus destroy_process_tap(AudioObjectID tap) = 0;
    // Gives a running tap a changed description (its process list).
    virtual OSStatus set_tap_description(AudioObjectID tap, const TapDescription& description) = 0;
    // A tap's unique id (none: the property held a null string).
    virtual OSStatus tap_uid(AudioObjectID tap, std::optional<std::string>& uid) = 0;
    virtual OSStatus tap_format(AudioObjectID tap, StreamBasicDescription& format) = 0;

    // The default devices (kAudioObjectUnknown when there is none) and a device's uid.
    virtual OSStatus default_output_device(AudioObjectID& device) = 0;
    virtual OSStatus default_input_device(AudioObjectID& device) = 0;
    virtual OSStatus device_uid(AudioObjectID device, std::optional<std::string>& uid) = 0;

    virtual OSStatus create_aggregate_device(const AggregateDeviceDescription& description,
                                             AudioObjectID& device) = 0;
    virtual OSStatus destroy_aggregate_device(AudioObjectID device) = 0;
    virtual OSStatus create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) = 0;
    // After it returns, the procedure is not called again.
    virtual OSStatus destroy_io_proc(AudioObjectID device, IOProcID id) = 0;
    virtual OSStatus device_start(AudioObjectID device, IOProcID id) = 0;
    // Waits for a running cycle to finish (unless called from the procedure itself).
    virtual OSStatus device_stop(AudioObjectID device, IOProcID id) = 0;

    // Listeners on a property of the system object. After removal the listener may
    // still run for a short while (a notification already under way).
    virtual OSStatus add_property_listener(std::uint32_t property, PropertyListener listener,
                                           ListenerToken& token) = 0;
    virtual OSStatus remove_property_listener(std::uint32_t property, ListenerToken token) = 0;
};

// ---------------------------------------------------------------------------------
// The audio device layer: input devices as callback streams.

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
inline constexpr std::string_view kSampleFormatNames[] = {"i8", "i16", "i32", "i64", "u8",
                                                          "u16", "u32", "u64", "f32", "f64"};
// "i16", "f32", ...
constexpr std::string_view sample_format_name(SampleFormat format) {
    return kSampleFormatNames[static_cast<std::size_t>(format)];
}
// From its name; none for an unknown name.
constexpr std::optional<SampleFormat> sample_format_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kSampleFormatNames); ++i)
        if (kSampleFormatNames[i] == name) return static_cast<SampleFormat>(i);
    return std::nullopt;
}

struct InputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One supported input configuration: a channel count, a sample format and a range of
// nominal rates.
struct InputConfigRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// One delivered block: `samples` interleaved values of `format` at `data`, and when its
// first frame was captured.
struct InputData {
    SampleFormat format = SampleFormat::F32;
    const void* data = nullptr;
    std::size_t samples = 0;
    AudioTimeStamp captured;
};

using InputDataCallback = std::function<void(const InputData& data)>;
// A stream error in the layer's words (a device that disappeared, a failed cycle).
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A running input stream; dropping it stops the stream, after which no callback runs.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual Status play() = 0;
};

// ---- Output streams (the chime plays through one) -------------------------------

struct OutputConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
};

// One device buffer to fill: `samples` interleaved values of `format` at `data`.
struct OutputData {
    SampleFormat format = SampleFormat::F32;
    void* data = nullptr;
    std::size_t samples = 0;
};

// Fills the buffer, on a real-time thread of the layer: must not block or allocate.
using OutputDataCallback = std::function<void(OutputData& out)>;

// A running output stream; dropping it stops the stream, after which no callback runs.
class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual Status play() = 0;
};

class AudioDeviceLayer {
public:
    virtual ~AudioDeviceLayer() = default;
    // Every audio device of the machine, in the layer's order.
    virtual Result<std::vector<AudioObjectID>> devices() = 0;
    virtual Result<std::string> device_name(AudioObjectID device) = 0;
    // The device's input configurations (empty for a device without input).
    virtual Result<std::vector<InputConfigRange>> supported_input_configs(AudioObjectID device) = 0;
    virtual Result<InputConfig> default_input_config(AudioObjectID device) = 0;
    // Opens the device with exactly `config` and the default buffer size; callbacks run
    // on a thread of the layer once the stream plays. With `watch_alive` the layer also
    // watches the device for disappearing and reports it as a stream error.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(AudioObjectID device,
                                                                    const InputConfig& config,
                                                                    InputDataCallback data,
                                                                    StreamErrorCallback error,
                                                                    bool watch_alive) = 0;

    // ---- Output ----
    // The system's default output device; none when the machine has no output.
    virtual Result<std::optional<AudioObjectID>> default_output() = 0;
    virtual Result<OutputConfig> default_output_config(AudioObjectID device) = 0;
    // Opens the device with exactly `config`; the data callback runs on a thread of the
    // layer once the stream plays, the error callback when the stream fails.
    virtual Result<std::unique_ptr<OutputStream>> build_output_stream(AudioObjectID device,
                                                                      const OutputConfig& config,
                                                                      OutputDataCallback data,
                                                                      StreamErrorCallback error) = 0;
};

// ---------------------------------------------------------------------------------
// Privacy permission for capture devices.

enum class MediaType { Video, Audio };

// The system's authorization status values.
inline constexpr std::uint64_t kAuthorizationNotDetermined = 0;
inline constexpr std::uint64_t kAuthorizationRestricted = 1;
inline constexpr std::uint64_t kAuthorizationDenied = 2;
inline constexpr std::uint64_t kAuthorizationAuthorized = 3;

class MediaAuthorization {
public:
    virtual ~MediaAuthorization() = default;
    virtual std::uint64_t authorization_status(MediaType type) = 0;
    // Asks the user when the status is not determined, else answers at once. The
    // completion runs later on a thread of the layer (or never, when nobody answers).
    virtual void request_access(MediaType type, std::function<void(bool granted)> completion) = 0;
};

}  // namespace vantle::platform
