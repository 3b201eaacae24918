// The desktop's sound through the PulseAudio protocol (libpulse with its threaded main
// loop; PipeWire desktops serve the same protocol through pipewire-pulse).
//
// - Process objects are the pids (`application.process.id`) of the server's playback
//   streams (sink inputs), and the daemon's own pid. A tap of processes records every
//   playback stream of those pids; a global tap every playback stream but theirs
//   (streams that name no process included). Each recorded stream is read through its
//   own monitor stream (`pa_stream_set_monitor_stream`) and mixed here, on one timeline,
//   into 48 kHz stereo float blocks of 10 ms (see tap_mix.h). Streams that start,
//   move or end while the tap runs join or leave it at once (subscription events).
// - Microphones are the server's sources, monitors left out; outputs are its sinks.
//   The default source and sink are the default devices; their changes, and sources
//   and sinks that come or go, are told to the property listeners.
// - Chunks are stamped with the server's timing: a block's first frame at the stream's
//   latency before (a monitor: after) the moment it is read, converted once into the
//   platform clock's monotonic time and then counted on by frames.
// - Data and output callbacks run on the main loop's thread; stream errors, property
//   listeners and permission answers on a notification thread of the layer.
// - Without a reachable server the machine has no devices, taps fail with "not
//   running", and a later call tries to connect again (at most every two seconds). When
//   the server goes away, input and output streams end with their error, taps stop
//   delivering, and the listeners hear that the devices and the defaults changed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio.h"
#include "platform/clock.h"

namespace vantle::platform::pulse {

struct PulseOptions {
    // The server's address ("unix:/path/native"); empty: the user's default server.
    std::string server;
    std::shared_ptr<Clock> clock;
    // How long a connection or a stream may take to come up.
    std::chrono::milliseconds timeout{3000};
};

// What a stream of a device that went away reports.
inline constexpr const char* kPulseDeviceGone = "the device is no longer available";
// What a stream reports when the sound server went away.
inline constexpr const char* kPulseServerGone = "the sound server went away";

class PulseSound final : public AudioHardware, public AudioDeviceLayer, public MediaAuthorization {
public:
    // Connects to the server; without one the object still answers (see above).
    static std::shared_ptr<PulseSound> open(PulseOptions options);
    ~PulseSound() override;
    PulseSound(const PulseSound&) = delete;
    PulseSound& operator=(const PulseSound&) = delete;

    bool connected() const;
    // Why the last connection attempt failed; none while connected.
    std::optional<std::string> connect_error() const;
    // "pulseaudio 16.1" (the server's name and version) once connected.
    std::string server_description() const;

    // ---- AudioHardware ---------------------------------------------------------------
    TapSupport tap_support() const override;
    OSStatus process_object_list_size(std::uint32_t& bytes) override;
    OSStatus process_object_list(std::vector<AudioObjectID>& objects) override;
    OSStatus process_pid(AudioObjectID process, std::int32_t& pid) override;
    OSStatus translate_pid(std::int32_t pid, AudioObjectID& process) override;
    std::optional<TapDescription> new_tap_description(TapKind kind, std::vector<AudioObjectID> processes) override;
    OSStatus create_process_tap(const TapDescription& description, AudioObjectID& tap) override;
    OSStatus destroy_process_tap(AudioObjectID tap) override;
    OSStatus set_tap_description(AudioObjectID tap, const TapDescription& description) override;
    OSStatus tap_uid(AudioObjectID tap, std::optional<std::string>& uid) override;
    OSStatus tap_format(AudioObjectID tap, StreamBasicDescription& format) override;
    OSStatus default_output_device(AudioObjectID& device) override;
    OSStatus default_input_device(AudioObjectID& device) override;
    OSStatus device_uid(AudioObjectID device, std::optional<std::string>& uid) override;
    OSStatus create_aggregate_device(const AggregateDeviceDescription& description, AudioObjectID& device) override;
    OSStatus destroy_aggregate_device(AudioObjectID device) override;
    OSStatus create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) override;
    OSStatus destroy_io_proc(AudioObjectID device, IOProcID id) override;
    OSStatus device_start(AudioObjectID device, IOProcID id) override;
    OSStatus device_stop(AudioObjectID device, IOProcID id) override;
    OSStatus add_property_listener(std::uint32_t property, PropertyListener listener, ListenerToken& token) override;
    OSStatus remove_property_listener(std::uint32_t property, ListenerToken token) override;

    // ---- AudioDeviceLayer ------------------------------------------------------------
    Result<std::vector<AudioObjectID>> devices() override;
    Result<std::string> device_name(AudioObjectID device) override;
    Result<std::vector<InputConfigRange>> supported_input_configs(AudioObjectID device) override;
    Result<InputConfig> default_input_config(AudioObjectID device) override;
    Result<std::unique_ptr<InputStream>> build_input_stream(AudioObjectID device, const InputConfig& config,
                                                            InputDataCallback data, StreamErrorCallback error,
                                                            bool watch_alive) override;
    Result<std::optional<AudioObjectID>> default_output() override;
    Result<OutputConfig> default_output_config(AudioObjectID device) override;
    Result<std::unique_ptr<OutputStream>> build_output_stream(AudioObjectID device, const OutputConfig& config,
                                                              OutputDataCallback data,
                                                              StreamErrorCallback error) override;

    // ---- MediaAuthorization: the desktop has no privacy gate; always granted. --------
    std::uint64_t authorization_status(MediaType type) override;
    void request_access(MediaType type, std::function<void(bool granted)> completion) override;

    struct Core;

private:
    explicit PulseSound(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace vantle::platform::pulse
