/*
 * Opens the recording microphone and carries its sound from the device callback to the microphone
 * track. Opening goes through permission, choice of device, track format, live chain values and a
 * fresh suppressor before the stream is built, so the first block already meets the new format.
 * Each delivered block is then converted to 16-bit samples, run through the chain in place and
 * pushed to the track, with state shared between callbacks through reference-counted contexts.
 * Stream errors and device changes reopen nothing here; they only report the affected sources as
 * lost, stamped with reopen-clock milliseconds.
 */
#include "audio/mic_input.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "audio/mic_chain.h"
#include "audio/source_change_port.h"
#include "core/event_sink.h"
#include "platform/user_texts.h"
#include "webcam/permissions.h"
#include "util/fd_io.h"

namespace vantle::audio {

namespace {

using platform::OSStatus;

constexpr const char* kMicBlocked =
    "macOS is blocking the microphone for Vantle. Allow it in System Settings > Privacy & Security > Microphone.";
constexpr const char* kMicQuestionOpen =
    "macOS is asking whether Vantle may use the microphone. Answer the question on screen, then try again.";
constexpr const char* kMicJoinsNextRecording =
    "macOS is asking whether Vantle may use the microphone. Answer the question on screen; the microphone joins "
    "from the next recording.";
// Used as a format string at run time, so the text that `system_text` returns for it must stay
// valid for fmt with at most one `{}`; the compiler cannot check it, and a bad one throws.
constexpr const char* kNoiseSuppressionRate =
    "Noise suppression needs a microphone running at 48 kHz, and this one runs at {} kHz. Gain still applies. In "
    "Windows sound settings the microphone's Advanced tab sets the rate.";

// `text` names the step that failed and `cause` says why; `with_causes` later joins them, as in
// "enumerate input devices: the machine has no audio devices".
SourceError error_with(std::string text, std::string cause) {
    return SourceError{std::move(text), {std::move(cause)}};
}

// `std::to_chars` without a precision writes the fewest digits that read back as the same float:
// 44.1f gives "44.1" and 48.0f gives "48". It writes no terminating zero, so the length comes from
// `r.ptr`.
std::string shortest(float v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::string SourceError::with_causes() const {
    std::string out = text;
    for (const auto& c : causes) out += ": " + c;
    return out;
}

// Gives no text for success. Many Core Audio codes are four ASCII characters packed into an
// integer, so a code whose bytes are all printable is shown both ways: 2003329396 is 0x77686174
// and reads 'what' (2003329396). A code such as -50 is 0xFFFFFFCE, has unprintable bytes and is
// shown as the number only.
std::optional<std::string> format_os_status(OSStatus status, std::string_view operation) {
    if (status == platform::kAudioNoError) return std::nullopt;
    // Unsigned, so that the shift by 24 brings in zeros and not copies of the sign bit.
    const auto u = static_cast<std::uint32_t>(status);
    const char bytes[4] = {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xFF),
                           static_cast<char>((u >> 8) & 0xFF), static_cast<char>(u & 0xFF)};
    bool printable = true;
    // Bytes above 0x7F fail whether `char` is signed or not: they are either negative or greater
    // than 0x7E.
    for (char c : bytes) printable = printable && c >= 0x20 && c <= 0x7E;
    if (printable)
        return fmt::format("{} failed: '{}' ({})", operation, std::string_view(bytes, 4), status);
    return fmt::format("{} failed: {}", operation, status);
}

Status os_status(OSStatus status, std::string_view operation) {
    if (auto text = format_os_status(status, operation)) return Err(*text);
    return Ok();
}

// Uses the same millisecond conversion as the delivery times in `process_mic_block`, so the two
// can be compared.
void raise_audio_reopen(std::uint8_t sources, const platform::Clock& clock) {
    report_device_lost(sources, reopen_clock_ms(clock.now()));
}

// ---------------------------------------------------------------------------------
// Permission.

std::optional<std::string> microphone_permission(const platform::Platform& p, std::uint64_t wait_seconds) {
    if (!p.media_access) return std::nullopt;  // no privacy gate on this machine
    // The current status is read first; the system is asked only when it is neither granted nor
    // refused.
    const std::uint64_t status = p.media_access->authorization_status(platform::MediaType::Audio);
    if (status == platform::kAuthorizationAuthorized) return std::nullopt;
    const std::string blocked(platform::system_text(kMicBlocked));
    if (status == platform::kAuthorizationRestricted || status == platform::kAuthorizationDenied) return blocked;
    using webcam::AccessAnswer;
    switch (webcam::request_media_access(*p.media_access, platform::MediaType::Audio, wait_seconds, *p.clock)) {
        case AccessAnswer::Granted:
            return std::nullopt;
        case AccessAnswer::Denied:
            return blocked;
        case AccessAnswer::NoAnswer:
            break;
    }
    // With no waiting time, an unanswered question is not a refusal: the caller may go on, and
    // `choose_device` checks again for a named device. Only a caller that did wait is told that
    // the question is still open.
    if (wait_seconds == 0) return std::nullopt;
    return std::string(platform::system_text(kMicQuestionOpen));
}

// Only reads the status and never raises the system's question. A machine without a privacy gate
// counts as authorized; an undecided status does not.
bool av_authorization_status(const platform::Platform& p) {
    if (!p.media_access) return true;
    return p.media_access->authorization_status(platform::MediaType::Audio) == platform::kAuthorizationAuthorized;
}

// ---------------------------------------------------------------------------------
// Devices and samples.

bool is_input_device(platform::AudioDeviceLayer& layer, platform::AudioObjectID device) {
    // A device counts as an input when it offers at least one input format; a failed query counts
    // as none, so the device is passed over.
    auto configs = layer.supported_input_configs(device);
    return configs.ok() && !configs->empty();
}

// Scales by 32768 and drops the fraction: 0.5 gives 16384, -1.0 gives -32768, and 1.0 would give
// 32768 and is held at 32767. The range checks come before the cast because casting an
// out-of-range value is undefined; NaN passes neither check, so it is sorted out first.
std::int16_t mic_f32_to_i16(float x) {
    if (std::isnan(x)) return 0;
    const double v = std::trunc(static_cast<double>(x) * 32768.0);
    if (v >= 32767.0) return 32767;
    if (v <= -32768.0) return -32768;
    return static_cast<std::int16_t>(v);
}

// Returns false only for a format it cannot convert. `out` is resized and not replaced, so storage
// that is already large enough is reused without allocating.
bool convert_mic_block(const platform::InputData& data, std::vector<std::int16_t>& out) {
    out.resize(data.samples);
    // An empty block is a success, so it still reaches `process_mic_block` and counts as a
    // delivery.
    if (data.samples == 0) return true;
    switch (data.format) {
        case platform::SampleFormat::I16:
            // `samples` counts single values over all channels, two bytes each, not frames.
            std::memcpy(out.data(), data.data, data.samples * 2);
            return true;
        case platform::SampleFormat::U16: {
            const auto* in = static_cast<const std::uint16_t*>(data.data);
            // Flipping the top bit moves the unsigned midpoint to zero: 0x8000 becomes 0, 0
            // becomes -32768 and 0xFFFF becomes 32767.
            for (std::size_t i = 0; i < data.samples; ++i)
                out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(in[i] ^ 0x8000u));
            return true;
        }
        case platform::SampleFormat::F32: {
            const auto* in = static_cast<const float*>(data.data);
            for (std::size_t i = 0; i < data.samples; ++i) out[i] = mic_f32_to_i16(in[i]);
            return true;
        }
        default:
            // Undoes the resize above, so that no block of made-up zeros is left behind.
            out.clear();
            return false;
    }
}

void process_mic_block(AudioTracks& tracks, MicChain& chain, const platform::Clock& clock,
                       platform::Clock::MonoTime start, ChunkTimes& times, const platform::AudioTimeStamp& captured,
                       std::vector<std::int16_t>& block) {
    const auto now = clock.now();
    // Stored before the check for an empty block: a device that delivers empty blocks is still
    // delivering.
    tracks.mic_last_delivery_ms.store(reopen_clock_ms(now));
    if (block.empty()) return;
    // Push-to-talk judges the block by when it was captured, as the track places it.
    const auto at = captured.host_time ? std::min(*captured.host_time, now) : now;
    // Must run before the push, since the chain changes the samples in place and the track is to
    // hold the processed sound.
    chain.process(block, reopen_clock_ms(at));
    audio_track_push_block(tracks.microphone, block, times.chunk_ms(start, captured, now));
}

std::string noise_suppression_rate_warning(std::uint32_t rate) {
    const std::string_view sentence = platform::system_text(kNoiseSuppressionRate);
    // A float division keeps the fraction: 44100 is reported as 44.1 kHz, 16000 as 16 kHz.
    const float khz = static_cast<float>(rate) / 1000.0f;
    return fmt::format(fmt::runtime(sentence), shortest(khz));
}

// ---------------------------------------------------------------------------------
// Opening.

namespace {

// Stream errors of one opened stream: the user hears of the first one only.
struct ErrorContext {
    std::shared_ptr<EventSink> sink;
    std::shared_ptr<platform::Clock> clock;
    // Belongs to one opened stream: each opening makes a new context, so a reopened stream may
    // warn once again.
    std::atomic<bool> warned{false};
    const char* label = "Microphone";
};

// Every error is logged and asks for a reopen; only the message to the user is limited to the
// first.
void mic_stream_error(ErrorContext& ctx, const std::string& error) {
    write_stderr_line("audio stream error: " + error);
    raise_audio_reopen(SOURCE_MICROPHONE, *ctx.clock);
    // The exchange sets the flag and reads its old value in one step, so two errors arriving
    // together cannot both emit.
    if (ctx.warned.exchange(true)) return;
    if (ctx.sink)
        (void)ctx.sink->emit("audio-warning",
                             json::Json(fmt::format("{} stream interrupted: {}. Reconnecting in a moment.",
                                                    ctx.label, error)));
}

struct DataContext {
    std::shared_ptr<AudioTracks> tracks;
    std::shared_ptr<platform::Clock> clock;
    platform::Clock::MonoTime start;
    // The stream's callback's own: where its blocks go on the recording clock, and where
    // the next block is converted (storage the track handed back, so that a full track
    // allocates nothing per block).
    ChunkTimes times{"the microphone"};
    // Has no lock, as `times` has none: only the data callback may touch them once the stream is
    // built.
    std::vector<std::int16_t> block;
};

// The device to open: the named one, else the system's default input.
Result<platform::AudioObjectID> choose_device(const platform::Platform& p, const std::optional<std::string>& name,
                                              SourceError& error) {
    // Without a name the system's default is taken directly, with no listing of devices and no
    // further permission check.
    if (!name) {
        platform::AudioObjectID dev = platform::kAudioObjectUnknown;
        // A successful call can still yield the unknown object, which also means that there is no
        // default input.
        if (!p.audio || p.audio->default_input_device(dev) != platform::kAudioNoError ||
            dev == platform::kAudioObjectUnknown) {
            error = SourceError{"no default input device", {}};
            return Err(error.text);
        }
        return dev;
    }
    // A named device needs permission already granted. `microphone_permission` lets an unanswered
    // question through when it does not wait, so that case ends here with the message that the
    // microphone joins the next recording.
    if (!av_authorization_status(p)) {
        error = SourceError{std::string(platform::system_text(kMicJoinsNextRecording)), {}};
        return Err(error.text);
    }
    if (!p.audio_devices) {
        error = error_with("enumerate input devices", "the machine has no audio devices");
        return Err(error.text);
    }
    auto list = p.audio_devices->devices();
    if (!list.ok()) {
        error = error_with("enumerate input devices", list.error());
        return Err(error.text);
    }
    for (platform::AudioObjectID dev : *list) {
        // Skips devices without input, so an output device that carries the same name is not
        // picked.
        if (!is_input_device(*p.audio_devices, dev)) continue;
        auto dev_name = p.audio_devices->device_name(dev);
        // The name must match exactly and the first match wins; a device whose name cannot be read
        // is passed over.
        if (dev_name.ok() && *dev_name == *name) return dev;
    }
    error = SourceError{fmt::format("microphone '{}' not found", *name), {}};
    return Err(error.text);
}

}  // namespace

MicOpenResult open_recording_microphone(const platform::Platform& p, std::shared_ptr<AudioTracks> tracks,
                                        platform::Clock::MonoTime start,
                                        const std::optional<std::string>& device_name,
                                        std::shared_ptr<EventSink> sink) {
    MicOpenResult out;
    // Moves `out` away, so it may run only once, directly in a `return`.
    auto fail = [&](SourceError e) {
        out.error = std::move(e);
        return std::move(out);
    };
    // Zero seconds: opening does not wait for the user's answer.
    if (auto refused = microphone_permission(p, 0)) return fail(SourceError{*refused, {}});

    std::optional<std::string> name;
    // An empty name means the default device, the same as no name.
    if (device_name && !device_name->empty()) name = device_name;
    SourceError choice_error;
    auto device = choose_device(p, name, choice_error);
    if (!device.ok()) return fail(std::move(choice_error));

    // Also stops a default device on a machine without a device layer, so `p.audio_devices` can be
    // used without a check further down.
    auto config = p.audio_devices ? p.audio_devices->default_input_config(*device)
                                  : Result<platform::InputConfig>(Err("the machine has no audio devices"));
    if (!config.ok()) return fail(error_with("default input config", config.error()));
    const std::uint32_t rate = config->sample_rate;
    const std::uint16_t channels = config->channels;

    // The track: another format first empties it (what it held no longer fits).
    {
        // Declared outside the inner scope so that the old chunks are freed after the track's lock
        // is released, which keeps the lock short.
        std::vector<AudioChunk> dropped;
        {
            auto t = tracks->microphone.lock();
            dropped = audio_track_set_format(*t, AudioFormat{rate, channels}, tracks->keep_seconds.load());
        }
    }

    MicLiveConfig& live = mic_live_config();
    // Stored before the stream is built, because the chain reads these on every block to tell
    // frames and rates.
    live.channels.store(channels);
    live.sample_rate.store(rate);
    // Drops what the suppressor heard from an earlier stream, so that old sound does not run into
    // the new one.
    recording_mic_chain().reset_noise_suppressor();
    if (live.noise_suppression.load() && rate != 0 && rate != NOISE_SUPPRESSION_RATE) {
        // Warns once per rate, not once per opening: reopening at 44100 Hz stays quiet the second
        // time, while a change to 16000 Hz warns again.
        const std::uint32_t previous = live.last_warned_rate.exchange(rate);
        if (previous != rate && sink)
            (void)sink->emit("audio-warning", json::Json(noise_suppression_rate_warning(rate)));
    }
    live.voice_sample_rate.store(rate);
    live.voice_channels.store(channels);
    live.level_sample_rate.store(rate);
    live.level_channels.store(channels);

    // The callbacks below hold both contexts by shared pointer, so these live as long as the
    // stream keeps its callbacks, beyond the end of this function.
    auto errors = std::make_shared<ErrorContext>();
    errors->sink = sink;
    errors->clock = p.clock;
    auto data = std::make_shared<DataContext>(DataContext{tracks, p.clock, start, ChunkTimes("the microphone"), {}});

    // Names the build step for an error message; choosing it also turns away, before anything is
    // built, the formats that `convert_mic_block` cannot convert.
    const char* label = nullptr;
    switch (config->format) {
        case platform::SampleFormat::I16:
            label = "build i16 stream";
            break;
        case platform::SampleFormat::U16:
            label = "build u16 stream";
            break;
        case platform::SampleFormat::F32:
            label = "build f32 stream";
            break;
        default:
            return fail(SourceError{
                fmt::format("unsupported sample format: {}", platform::sample_format_name(config->format)), {}});
    }
    auto on_data = [data](const platform::InputData& in) {
        // A block that cannot be converted is dropped here and not counted as a delivery.
        if (!convert_mic_block(in, data->block)) return;
        process_mic_block(*data->tracks, recording_mic_chain(), *data->clock, data->start, data->times, in.captured,
                          data->block);
    };
    auto on_error = [errors](const std::string& error) { mic_stream_error(*errors, error); };
    // Only a device chosen by name is watched for disappearing; the default one is
    // covered by the default-input listener and the supervisor's stall rule.
    auto stream = p.audio_devices->build_input_stream(*device, *config, std::move(on_data), std::move(on_error),
                                                      name.has_value());
    if (!stream.ok()) return fail(error_with(label, stream.error()));
    // The stream is still owned by the local result here, so a failed start destroys it on return.
    if (auto played = (*stream)->play(); !played.ok()) return fail(error_with("microphone play", played.error()));
    out.stream = std::make_unique<MicrophoneStream>(std::move(*stream), *config);
    return out;
}

// ---------------------------------------------------------------------------------
// Listeners.

void audio_device_listener(const ListenerWants& wants, std::span<const std::uint32_t> properties,
                           const platform::Clock& clock) {
    for (std::uint32_t property : properties) {
        std::uint8_t bits = 0;
        // Read once per property, so that a device-list change and the loss reported with it carry
        // the same time.
        const std::uint64_t now = reopen_clock_ms(clock.now());
        if (property == platform::kAudioHardwarePropertyDefaultInputDevice && wants.default_input) {
            bits = SOURCE_MICROPHONE;
        } else if (property == platform::kAudioHardwarePropertyDefaultOutputDevice && wants.taps) {
            bits = SOURCE_DESKTOP | SOURCE_GAME;
        } else if (property == platform::kAudioHardwarePropertyDevices && wants.device_list) {
            report_device_list_changed(now);
            bits = SOURCE_MICROPHONE;
        }
        // A property that `wants` does not ask for leaves `bits` at 0 and reports no loss.
        if (bits != 0) report_device_lost(bits, now);
    }
}

Result<std::unique_ptr<DeviceListeners>> DeviceListeners::add(std::shared_ptr<platform::AudioHardware> hw,
                                                              std::shared_ptr<platform::Clock> clock,
                                                              ListenerWants wants) {
    std::unique_ptr<DeviceListeners> out(new DeviceListeners(hw));
    // Without audio hardware the result is a success with nothing registered, and the destructor
    // then has nothing to remove.
    if (!hw) return out;
    std::vector<std::uint32_t> properties;
    if (wants.taps) properties.push_back(platform::kAudioHardwarePropertyDefaultOutputDevice);
    if (wants.default_input) properties.push_back(platform::kAudioHardwarePropertyDefaultInputDevice);
    if (wants.device_list) properties.push_back(platform::kAudioHardwarePropertyDevices);
    for (std::uint32_t property : properties) {
        platform::ListenerToken token = 0;
        const OSStatus st = hw->add_property_listener(
            property,
            [wants, clock](std::span<const std::uint32_t> changed) { audio_device_listener(wants, changed, *clock); },
            token);
        // Returning destroys `out`, whose destructor removes the listeners registered so far: if
        // the second of three fails, the first does not stay behind.
        if (st != platform::kAudioNoError) return Err(*format_os_status(st, "add a device listener"));
        // Recorded only after success, so that the destructor removes exactly what was added.
        out->registered_.emplace_back(property, token);
    }
    return out;
}

// Each listener is removed by its property and the token it was given; a failed removal is
// ignored, as a destructor has no one to report it to.
DeviceListeners::~DeviceListeners() {
    for (const auto& [property, token] : registered_) (void)hw_->remove_property_listener(property, token);
}

}  // namespace vantle::audio
