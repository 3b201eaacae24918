// The simulated machine's sound: processes that play tones, a desktop tone, microphones
// that can be unplugged and plugged back, process taps behind private aggregate
// devices, listeners on the default devices and the device list, and the microphone
// permission.
//
// - A tone belongs to a process (by name: every running process of that name, or by
//   pid) or to the desktop (the rest of the machine's sound). Each playing process
//   has a process object; the daemon's own process always has one.
// - A tap's sound is what its description selects (a mixdown of the listed processes,
//   or everything but the listed processes), at the format of the first selected
//   process's tone (a mixdown) or of the desktop tone (a global tap); 48 kHz stereo
//   float without one. A hole silences a process for a while. Which processes play is
//   looked up again at most every 100 ms of the machine's clock (at once after the
//   tones change), so deliveries keep up with the clock.
// - Devices deliver every 10 ms of sound from the machine's clock: an I/O cycle of
//   a started aggregate device, or a block of a playing input stream, each on a
//   thread of its own. Manual time delivers what falls due while the clock moves.
//   Each delivery is stamped with the time its first frame was captured, on the
//   device's sample clock (from when it started): a delivery thread that runs late
//   does not move the stamp, and a stalled device's stamps jump past what it missed.
// - Faults: any primitive call can answer a status code or hang, taps and microphones
//   can stall (stop delivering without an error), the tap functions can be missing.
//   Unplugging a microphone ends its streams with a stream error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/audio.h"
#include "platform/processes.h"
#include "platform/sim/sim_clock.h"
#include "platform/system_info.h"
#include "util/result.h"

namespace vantle::platform::sim {

// Sample layouts a tap can deliver: "f32", "f32_planar", "i16", "i32"; "aac" is a
// format that is not linear PCM.
struct ToneSpec {
    std::optional<std::string> process;  // every running process of this name ...
    std::optional<std::uint32_t> pid;    // ... or this pid (neither: the desktop tone)
    double tone_hz = 220.0;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    std::string layout = "f32";
    // Silences {at_ms, ms}: from at_ms after the tone was added, for ms.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> holes;
};

struct MicSpec {
    std::string name = "Sim Microphone";
    std::uint32_t rate = 44100;
    std::uint16_t channels = 1;
    double tone_hz = 440.0;
    // The tone's peak, as a fraction of full scale (0: silence).
    double level = 0.25;
    SampleFormat format = SampleFormat::F32;
    bool input = true;    // false: a device without input (listed, no input configs)
    bool plugged = true;
    // Unplugged and plugged back this long after the microphone was added.
    std::optional<std::uint32_t> unplug_at_ms;
    std::optional<std::uint32_t> replug_at_ms;
};

// A named output device. Its streams are fed every 10 ms of the machine's clock, and
// every delivered block that is not pure silence is kept in the device's record (at
// most a minute), so a test can read back what was played.
struct OutputSpec {
    std::string name = "Sim Speakers";
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    SampleFormat format = SampleFormat::F32;
};

// The sound keys of a scenario: "microphones" (replaces the list; each {"name", "rate",
// "channels", "tone_hz", "level", "format", "input", "plugged", "unplug_at_ms", "replug_at_ms"}),
// "process_audio" (an object or a list of {"process" | "pid", "tone_hz", "rate",
// "channels", "format", "holes": [{"at_ms", "ms"}]}; an entry without "process" or "pid"
// applies to the owners of the scenario's windows), "desktop_audio" (an object, or null
// for none), "permissions": {"microphone": bool or status} and "audio"
// ({"taps_supported", "faults": {op: status}, "permission", "answer"}); "outputs"
// (replaces the list; each {"name", "rate", "channels", "format", "default"}; the first
// is the default unless another says so; an empty list leaves the machine without
// output).
struct AudioScenario {
    std::optional<std::vector<MicSpec>> microphones;
    std::vector<ToneSpec> process_tones;
    std::optional<std::optional<ToneSpec>> desktop;
    std::optional<bool> taps_supported;
    std::map<std::string, OSStatus> faults;
    std::optional<std::uint64_t> permission;
    std::optional<std::string> answer;
    std::optional<std::vector<OutputSpec>> outputs;
    std::optional<std::string> default_output;
};
Result<AudioScenario> audio_scenario_from_json(const json::Json& scenario);
Result<MicSpec> mic_spec_from_json(const json::Json& v);
Result<ToneSpec> tone_spec_from_json(const json::Json& v, bool needs_owner);
Result<OutputSpec> output_spec_from_json(const json::Json& v);

class SimAudio final : public AudioHardware,
                       public AudioDeviceLayer,
                       public MediaAuthorization,
                       public std::enable_shared_from_this<SimAudio> {
public:
    // The output device (the aggregate devices' clock) has this id and uid.
    static constexpr AudioObjectID kOutputDevice = 2;
    static constexpr const char* kOutputUid = "sim-output-1";
    // What a stream of an unplugged microphone reports.
    static constexpr const char* kDeviceGone =
        "the device is no longer available";

    static std::shared_ptr<SimAudio> create(std::shared_ptr<ProcessTable> processes,
                                            std::shared_ptr<SystemInfo> system, std::shared_ptr<SimClock> clock);
    ~SimAudio() override;

    // ---- The machine -----------------------------------------------------------------
    void add_process_tone(ToneSpec spec);
    void clear_process_tones();
    void set_desktop_tone(std::optional<ToneSpec> spec);
    // Adds a microphone; returns its device id.
    AudioObjectID add_microphone(MicSpec spec);
    void clear_microphones();
    // By name; false when there is no such microphone.
    bool unplug_microphone(const std::string& name);
    bool plug_microphone(const std::string& name);
    // A stalled microphone's streams stop delivering (no error) until it is un-stalled.
    bool stall_microphone(const std::string& name, bool stalled);
    // Silences the processes of `match` (a name or a pid) for `length` from now.
    void add_hole(const std::string& process, std::optional<std::uint32_t> pid, std::chrono::milliseconds length);
    // Taps stop delivering: the taps of that description name, or every tap (none).
    void stall_taps(std::optional<std::string> tap_name, bool stalled);
    // The primitive call `op` answers `status` (0: normally again). Names: the
    // AudioHardware and AudioDeviceLayer calls in snake case ("create_process_tap",
    // "tap_format", "device_start", "set_tap_description", "add_property_listener",
    // "default_input_config", "build_input_stream", "play", "devices", ...).
    void set_fault(const std::string& op, OSStatus status);
    // The call blocks until the hang is lifted (or the machine goes away).
    void set_hang(const std::string& op, bool hangs);
    void set_taps_supported(bool supported);
    // The microphone permission's status and how a request is answered ("grant",
    // "deny", "none": never).
    void set_permission(std::uint64_t status);
    void set_permission_answer(std::string answer);
    // The user picked another output device: the default-output listeners hear it.
    void change_default_output();

    // ---- Outputs -------------------------------------------------------------------
    // Adds an output, or replaces the one of that name; returns its device id.
    AudioObjectID add_output(OutputSpec spec);
    void clear_outputs();
    // Makes the named output the default (listeners hear it); false when there is none.
    bool set_default_output(const std::string& name);
    // What the output played (its format's bytes); none when there is no such output.
    struct OutputRecord {
        OutputSpec spec;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<OutputRecord> output_record(const std::string& name, bool clear);
    // The output's playing streams report a stream error; false when there is none.
    bool fail_output_streams(const std::string& name, const std::string& error);

    // ---- Observation -----------------------------------------------------------------
    struct Stats {
        std::size_t taps = 0;
        std::size_t aggregate_devices = 0;
        std::size_t running_io_procs = 0;
        std::size_t input_streams = 0;  // playing
        std::size_t listeners = 0;
        std::uint64_t tap_cycles = 0;    // I/O cycles delivered
        std::uint64_t mic_blocks = 0;    // input blocks delivered
    };
    Stats stats() const;
    // The primitive calls made, oldest first (at most the last 1024): {"call": op, ...}.
    std::vector<json::Json> call_log() const;
    // The tap descriptions alive now.
    std::vector<TapDescription> taps() const;

    void apply(AudioScenario scenario);
    // Control requests: audio.unplug / audio.plug {"name"} (no name: the first
    // microphone), audio.mic {microphone}, audio.mic_stall {"name", "on"},
    // audio.process {tone}, audio.desktop {tone} or {"none": true}, audio.hole
    // {"process" | "pid", "ms"}, audio.stall {"tap", "on"}, audio.fail {"op_name",
    // "status", "hang"}, audio.taps_supported {"supported"}, audio.permission {"status",
    // "answer"}, audio.output_changed {"name"} (without a name the default stays and
    // the listeners are only told), audio.stats; audio.output {output} adds one,
    // audio.output_record {"name", "clear"} gives {"name", "rate", "channels",
    // "format", "samples", "data_base64"}, audio.output_error {"name", "error"}.
    // Output calls that can be made to fail: "default_output", "default_output_config",
    // "build_output_stream", "output_play" and "device_name".
    Result<json::Json> control(const std::string& op, const json::Json& request);
    // The default machine's sound: one microphone and a desktop tone.
    void add_defaults();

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

    // ---- MediaAuthorization ----------------------------------------------------------
    std::uint64_t authorization_status(MediaType type) override;
    void request_access(MediaType type, std::function<void(bool granted)> completion) override;

    struct Core;

private:
    explicit SimAudio(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace vantle::platform::sim
