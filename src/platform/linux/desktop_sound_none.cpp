// The desktop machine without sound: no process taps, no devices, no output. Every
// call answers as a machine with no audio hardware does, so the daemon records pictures
// only and says why.
#include "platform/linux/desktop_sound.h"

#include <atomic>

#include "core/log.h"

namespace vantle::platform {

namespace {

// The one error text that the failing calls of NoAudioDevices share; NoAudioHardware answers with
// status codes instead.
const char* const kNoSound = "no sound server";

// The answers follow one rule. Questions about what exists succeed and report nothing, attempts to
// create something fail as illegal operations, and calls that name an object fail as a bad object,
// since no object id is ever handed out here. The listener calls are the exception: they succeed.
class NoAudioHardware final : public AudioHardware {
public:
    TapSupport tap_support() const override { return {}; }
    // Has to agree with process_object_list: zero bytes here, an empty list there, both with
    // success, so a caller that asks for the size first sees no contradiction.
    OSStatus process_object_list_size(std::uint32_t& bytes) override {
        bytes = 0;
        return kAudioNoError;
    }
    OSStatus process_object_list(std::vector<AudioObjectID>& objects) override {
        // The caller's vector may still hold entries from an earlier reading, and success would
        // make them look current.
        objects.clear();
        return kAudioNoError;
    }
    OSStatus process_pid(AudioObjectID, std::int32_t&) override { return kAudioHardwareBadObjectError; }
    std::optional<TapDescription> new_tap_description(TapKind, std::vector<AudioObjectID>) override {
        return std::nullopt;
    }
    OSStatus create_process_tap(const TapDescription&, AudioObjectID& tap) override {
        // Set even though the call fails, so a caller that looks at the id afterwards finds the
        // unknown object and not a leftover value.
        tap = kAudioObjectUnknown;
        return kAudioHardwareIllegalOperationError;
    }
    OSStatus destroy_process_tap(AudioObjectID) override { return kAudioHardwareBadObjectError; }
    OSStatus set_tap_description(AudioObjectID, const TapDescription&) override {
        return kAudioHardwareBadObjectError;
    }
    OSStatus tap_uid(AudioObjectID, std::optional<std::string>&) override { return kAudioHardwareBadObjectError; }
    OSStatus tap_format(AudioObjectID, StreamBasicDescription&) override { return kAudioHardwareBadObjectError; }
    // Success with the unknown object means that there is no default device; an error status would
    // say that the question itself failed.
    OSStatus default_output_device(AudioObjectID& device) override {
        device = kAudioObjectUnknown;
        return kAudioNoError;
    }
    OSStatus default_input_device(AudioObjectID& device) override {
        device = kAudioObjectUnknown;
        return kAudioNoError;
    }
    OSStatus device_uid(AudioObjectID, std::optional<std::string>&) override { return kAudioHardwareBadObjectError; }
    OSStatus create_aggregate_device(const AggregateDeviceDescription&, AudioObjectID& device) override {
        device = kAudioObjectUnknown;
        return kAudioHardwareIllegalOperationError;
    }
    OSStatus destroy_aggregate_device(AudioObjectID) override { return kAudioHardwareBadObjectError; }
    OSStatus create_io_proc(AudioObjectID, DeviceIOProc, IOProcID&) override { return kAudioHardwareBadObjectError; }
    OSStatus destroy_io_proc(AudioObjectID, IOProcID) override { return kAudioHardwareBadObjectError; }
    OSStatus device_start(AudioObjectID, IOProcID) override { return kAudioHardwareBadObjectError; }
    OSStatus device_stop(AudioObjectID, IOProcID) override { return kAudioHardwareBadObjectError; }
    // The listener is dropped at once and is never called. The caller still gets a token of its
    // own: the first call gives 1, the next 2.
    OSStatus add_property_listener(std::uint32_t, PropertyListener, ListenerToken& token) override {
        // Nothing ever changes on a machine without sound.
        token = next_token_++;
        return kAudioNoError;
    }
    // Takes any token, because no registration was stored that it could be checked against.
    OSStatus remove_property_listener(std::uint32_t, ListenerToken) override { return kAudioNoError; }

private:
    // Atomic, so registrations from several threads at once still get different tokens.
    std::atomic<ListenerToken> next_token_{1};
};

class NoAudioDevices final : public AudioDeviceLayer {
public:
    Result<std::vector<AudioObjectID>> devices() override { return std::vector<AudioObjectID>{}; }
    Result<std::string> device_name(AudioObjectID) override { return Err(kNoSound); }
    Result<std::vector<InputConfigRange>> supported_input_configs(AudioObjectID) override { return Err(kNoSound); }
    Result<InputConfig> default_input_config(AudioObjectID) override { return Err(kNoSound); }
    // Both callbacks are discarded uncalled; the returned error is the only report of the failure.
    Result<std::unique_ptr<InputStream>> build_input_stream(AudioObjectID, const InputConfig&, InputDataCallback,
                                                            StreamErrorCallback, bool) override {
        return Err(kNoSound);
    }
    // A successful result around an empty optional: the lookup worked and found no output, unlike
    // the errors of the calls that name a device.
    Result<std::optional<AudioObjectID>> default_output() override { return std::optional<AudioObjectID>{}; }
    Result<OutputConfig> default_output_config(AudioObjectID) override { return Err(kNoSound); }
    Result<std::unique_ptr<OutputStream>> build_output_stream(AudioObjectID, const OutputConfig&, OutputDataCallback,
                                                              StreamErrorCallback) override {
        return Err(kNoSound);
    }
};

}  // namespace

// Both audio members get real objects, so callers reach these answers without a null check. The
// log line is written on each call, thus once for each bundle built.
void fill_desktop_sound(Platform& p) {
    p.audio = std::make_shared<NoAudioHardware>();
    p.audio_devices = std::make_shared<NoAudioDevices>();
    p.media_access = nullptr;  // no privacy gate on this machine
    write_log_line("platform: no sound server (this build records no sound); nothing can be heard");
}

}  // namespace vantle::platform
