/*
 * Turns a requested sound into interleaved float samples that match the open output and hands them
 * to the device callback through a shared queue. A player locks the slot, gets an output that
 * still fits the default device, picks a sound prepared for that output's rate and channel count,
 * and queues it scaled by the volume; the callback then drains the queue and converts each value.
 * The output has to open before sounds are rendered or decoded, because the device decides the
 * rate and channels. Output thread, stream callbacks and slot owner share one reference-counted
 * link, so releasing an output only signals the thread, which closes the stream itself.
 */
#include "audio/chime.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>

#include "core/event_mirrors.h"
#include "core/folders.h"
#include "core/log.h"
#include "platform/platform.h"
#include "util/fd_io.h"
#include "util/threads.h"

namespace vantle::audio {

namespace fs = std::filesystem;
using platform::AudioDeviceLayer;
using platform::AudioObjectID;
using platform::SampleFormat;

namespace {

// What the output thread shares with the opener, the players and the callbacks.
struct OutputLink {
    ChimeQueue queue;
    // Set by the stream's error callback and not cleared again: recovery means a new output with a
    // new link.
    std::atomic<bool> failed{false};
    std::atomic<bool> stop{false};
    std::mutex stop_mu;
    std::condition_variable stop_cv;
};

// The key is the path plus both parts of the modification time. The sound fits one output's rate
// and channels, so the cache is a member of that output and goes away with it.
struct CustomChimeCache {
    fs::path path;
    std::int64_t modified_secs = 0;
    std::uint32_t modified_nanos = 0;
    PreparedSound sound;
};

// One open output. Releasing it tells the output thread to close the stream.
struct ChimeOutput {
    // Empty when the name could not be read at opening.
    std::string device_name;
    std::shared_ptr<OutputLink> link;
    ChimeSounds sounds;
    std::mutex custom_mu;
    std::optional<CustomChimeCache> custom;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    ~ChimeOutput() {
        {
            // The flag changes under the mutex so that it cannot slip in between the output
            // thread's check and its sleep; the wake-up would then be lost and the stream would
            // stay open.
            std::lock_guard lk(link->stop_mu);
            link->stop.store(true);
        }
        link->stop_cv.notify_all();
    }
};

struct Opened {
    std::string device_name;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// Guards the slot and also the raw pointer that usable_output returns, so callers hold it until
// they have finished with the output.
std::mutex g_slot_mu;
std::unique_ptr<ChimeOutput> g_slot;

// These are the formats fill_chime_buffer can convert; the two lists have to change together.
bool format_playable(SampleFormat f) {
    return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::U16;
}

// The output thread: opens the default output, reports what it opened, and keeps the
// stream alive until the output is released.
void run_chime_output_thread(const std::shared_ptr<OutputLink>& link, std::promise<std::optional<Opened>>& opened) {
    auto platform = platform::current_platform();
    std::shared_ptr<AudioDeviceLayer> layer = platform ? platform->audio_devices : nullptr;
    // Each return before the stream plays answers the promise with nothing, because the opener is
    // blocked on the future.
    if (!layer) return opened.set_value(std::nullopt);
    auto device = layer->default_output();
    if (!device.ok() || !*device) return opened.set_value(std::nullopt);
    const AudioObjectID id = **device;
    auto name = layer->device_name(id);
    auto config = layer->default_output_config(id);
    if (!config.ok()) return opened.set_value(std::nullopt);
    if (!format_playable(config->format)) {
        write_stderr_line("[vantle/chime] unsupported sample format: " +
                          std::string(platform::sample_format_name(config->format)));
        return opened.set_value(std::nullopt);
    }
    // Both callbacks hold their own reference to the link, so the queue and the failure flag stay
    // valid even after the ChimeOutput is gone and the stream is still closing.
    auto stream = layer->build_output_stream(
        id, *config, [link](platform::OutputData& out) { fill_chime_buffer(link->queue, out); },
        [link](const std::string& error) {
            write_stderr_line("[vantle/chime] stream error: " + error);
            link->failed.store(true);
        });
    if (!stream.ok()) {
        write_stderr_line("[vantle/chime] failed to build output stream: " + stream.error());
        return opened.set_value(std::nullopt);
    }
    if (auto st = (*stream)->play(); !st.ok()) {
        write_stderr_line("[vantle/chime] failed to start stream: " + st.error());
        return opened.set_value(std::nullopt);
    }
    // Answered only after play() succeeded, so a value means a started stream. An unreadable name
    // is tolerated here, while an unreadable configuration ended the attempt above.
    opened.set_value(Opened{name.ok() ? *name : std::string(), config->sample_rate, config->channels});
    std::unique_lock lk(link->stop_mu);
    // The predicate covers a stop that was set before this wait began, as well as spurious
    // wake-ups.
    link->stop_cv.wait(lk, [&] { return link->stop.load(); });
    lk.unlock();
    stream->reset();
}

// Blocks until the output thread has answered. The thread is detached, so from then on its life is
// governed by the link's stop flag, which the returned object's destructor sets.
std::unique_ptr<ChimeOutput> open_chime_output() {
    auto link = std::make_shared<OutputLink>();
    auto promise = std::make_shared<std::promise<std::optional<Opened>>>();
    std::future<std::optional<Opened>> answer = promise->get_future();
    auto thread = spawn_named_thread("vantle-chime-out", [link, promise] { run_chime_output_thread(link, *promise); });
    if (!thread.ok()) return nullptr;
    thread->detach();
    std::optional<Opened> opened;
    try {
        opened = answer.get();
    } catch (const std::future_error&) {
        // The thread ended without an answer.
    }
    if (!opened) return nullptr;
    auto out = std::make_unique<ChimeOutput>();
    out->device_name = std::move(opened->device_name);
    out->link = std::move(link);
    out->sample_rate = opened->sample_rate;
    out->channels = opened->channels;
    out->sounds = render_chime_sounds(out->sample_rate, out->channels);
    return out;
}

// The open output still plays where the user hears sound: no stream error, and the
// default device's name unchanged (a name that cannot be read changes nothing).
bool chime_output_current(const ChimeOutput& out) {
    if (out.link->failed.load()) return false;
    auto platform = platform::current_platform();
    // From here on, a lookup that fails counts as "still current", so a passing query error does
    // not tear down a working stream.
    if (!platform || !platform->audio_devices) return true;
    auto device = platform->audio_devices->default_output();
    if (!device.ok() || !*device) return true;
    auto name = platform->audio_devices->device_name(**device);
    if (!name.ok()) return true;
    return *name == out.device_name;
}

// With the slot's lock held: the open output, reopened when it no longer fits.
ChimeOutput* usable_output() {
    if (g_slot && chime_output_current(*g_slot)) return g_slot.get();
    const bool had = g_slot != nullptr;
    // Releases the old output before opening the next; a plain assignment would open the new one
    // first. Whatever was left in the old queue is dropped with it. If opening fails the slot
    // stays empty and the next sound tries again.
    g_slot.reset();
    g_slot = open_chime_output();
    write_log_line(std::string("chime: ") + (had ? "reopened the" : "opened an") + " output stream" +
                   (g_slot ? "" : " but there is no usable output device"));
    return g_slot.get();
}

std::optional<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// With the output's slot held: the custom chime for this output, from the cache when
// the file has not changed since it was decoded.
PreparedSound custom_sound(ChimeOutput& out) {
    std::lock_guard lk(out.custom_mu);
    auto path = custom_chime_path();
    if (!path) return nullptr;
    struct stat st{};
    // The time is taken before the file is read. If the file changes in between, the cache holds
    // the older time, and the next play sees a difference and decodes again.
    if (::stat(path->c_str(), &st) != 0) return nullptr;
    const std::int64_t secs = st.st_mtim.tv_sec;
    const auto nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    if (out.custom && out.custom->path == *path && out.custom->modified_secs == secs &&
        out.custom->modified_nanos == nanos)
        return out.custom->sound;
    auto bytes = read_whole_file(*path);
    if (!bytes) return nullptr;
    auto sound = decode_custom_chime(*bytes, out.sample_rate, out.channels);
    // A failed decode is not cached, so an unusable file is read again at each play until it is
    // replaced.
    if (!sound) return nullptr;
    auto prepared = std::make_shared<const std::vector<float>>(std::move(*sound));
    out.custom = CustomChimeCache{*path, secs, nanos, prepared};
    return prepared;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before the shift; a plain int shifted by 24 could overflow into the
    // sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

void start_player(std::function<void()> body) {
    auto t = spawn_named_thread("vantle-chime-play", std::move(body));
    if (!t.ok()) {
        write_log_line("chime: could not start a thread to play a sound");
        return;
    }
    t->detach();
}

}  // namespace

std::optional<fs::path> custom_chime_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "chime.wav";
}

void fill_chime_buffer(ChimeQueue& queue, platform::OutputData& out) {
    std::lock_guard lk(queue.mu);
    for (std::size_t i = 0; i < out.samples; ++i) {
        // The head stops at the end of the samples, which is what makes the queue count as empty
        // and lets the next sound in.
        const float v = queue.head < queue.samples.size() ? queue.samples[queue.head++] : 0.0f;
        switch (out.format) {
            case SampleFormat::F32:
                static_cast<float*>(out.data)[i] = v;
                break;
            case SampleFormat::I16: {
                // Clamping comes first so that loud input saturates instead of wrapping: 0.5
                // becomes 16383, and anything below -1 becomes -32767.
                const float s = std::trunc(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
                static_cast<std::int16_t*>(out.data)[i] = static_cast<std::int16_t>(std::clamp(s, -32768.0f, 32767.0f));
                break;
            }
            case SampleFormat::U16: {
                // Unsigned samples are centred, so silence is 32767 rather than 0; -1 maps to 0
                // and 1 to 65535.
                const float s = std::trunc((std::clamp(v, -1.0f, 1.0f) + 1.0f) * 0.5f * 65535.0f);
                static_cast<std::uint16_t*>(out.data)[i] = static_cast<std::uint16_t>(std::clamp(s, 0.0f, 65535.0f));
                break;
            }
            default:
                // The opener never builds a stream in another format.
                break;
        }
    }
}

bool queue_chime_samples(ChimeQueue& queue, const std::vector<float>& sound) {
    // The test recorder is silent unless a test asks for sound.
    if (test_recorder_root() && std::getenv("VANTLE_SANDBOX_SOUND") == nullptr) return false;
    const std::uint32_t volume = std::min<std::uint32_t>(event_mirrors().sound_volume.load(), 100);
    if (volume == 0) return false;
    const float gain = static_cast<float>(volume) / 100.0f;
    std::lock_guard lk(queue.mu);
    // Sounds never overlap or wait: one still playing drops the new one.
    if (!queue.empty()) return false;
    // Any growth of the storage happens here on the player's thread, under the lock, so the
    // callback cannot see a half-filled buffer.
    queue.samples.resize(sound.size());
    for (std::size_t i = 0; i < sound.size(); ++i) queue.samples[i] = sound[i] * gain;
    queue.head = 0;
    return true;
}

std::optional<std::vector<float>> decode_custom_chime(std::span<const std::uint8_t> bytes, std::uint32_t rate,
                                                      std::uint16_t channels) {
    const std::size_t size = bytes.size();
    // The length test runs before the comparisons that read up to byte 12. The minimum of 20 is
    // the 12-byte header plus one 8-byte chunk header.
    if (size < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0 ||
        size < 20)
        return std::nullopt;
    std::uint16_t file_channels = 0, bits = 0;
    std::uint32_t file_rate = 0;
    std::size_t pos = 12;
    std::span<const std::uint8_t> data;
    for (;;) {
        // pos is at most size, ensured by the check at the end of the loop, so this unsigned
        // subtraction cannot wrap.
        if (size - pos < 8) return std::nullopt;  // no "data" chunk before the end
        const std::uint8_t* head = bytes.data() + pos;
        const std::uint32_t chunk = le32(head + 4);
        const std::size_t start = pos + 8;
        if (std::memcmp(head, "fmt ", 4) == 0 && chunk >= 16 && size - start >= 16) {
            file_channels = le16(bytes.data() + start + 2);
            file_rate = le32(bytes.data() + start + 4);
            bits = le16(bytes.data() + start + 14);
        } else if (std::memcmp(head, "data", 4) == 0) {
            // Values still at zero mean that no usable "fmt " chunk came before the data, so the
            // order of the chunks matters.
            if (bits != 16 || file_channels == 0 || file_rate == 0) return std::nullopt;
            // A data chunk that claims more than the file holds is cut at the file's end, then
            // rounded down to whole frames: 10 bytes of 16-bit stereo give 8.
            const std::size_t end = std::min<std::size_t>(size, start + chunk);
            const std::size_t frame = 2u * file_channels;
            data = bytes.subspan(start, (end - start) / frame * frame);
            break;
        }
        // Chunks are padded to an even length, so a chunk of 5 bytes moves on by 6.
        const std::size_t next = start + std::size_t(chunk) + (chunk & 1u);
        if (next > size) return std::nullopt;
        pos = next;
    }

    const std::size_t frame = 2u * file_channels;
    std::vector<float> mono(data.size() / frame);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<float>(static_cast<std::int16_t>(le16(data.data() + i * frame))) / 32768.0f;
    if (mono.empty()) return std::nullopt;

    if (mono.size() >= 2 && file_rate != rate) {
        // The product is formed in 64 bits. For example, 22050 frames at 44100 Hz become 24000 at
        // 48000 Hz, with a step of 0.91875; output 2 then lies at 1.8375 and blends samples 1 and
        // 2.
        const std::size_t length = static_cast<std::size_t>(std::uint64_t(mono.size()) * rate / file_rate);
        const std::size_t last = mono.size() - 1;
        const double step = static_cast<double>(file_rate) / static_cast<double>(rate);
        std::vector<float> resampled(length);
        for (std::size_t i = 0; i < length; ++i) {
            const double at = static_cast<double>(i) * step;
            const auto whole = static_cast<std::size_t>(at);
            const double frac = at - static_cast<double>(whole);
            // Both indexes are held at the last sample, since the position's right-hand neighbour
            // can lie past the end.
            const double a = mono[std::min(whole, last)];
            const double b = mono[std::min(whole + 1, last)];
            resampled[i] = static_cast<float>(a + (b - a) * frac);
        }
        mono = std::move(resampled);
        // A very short file can shrink to nothing: 2 samples at 48000 Hz give length 0 at 8000 Hz.
        if (mono.empty()) return std::nullopt;
    }

    float peak = 0;
    for (float v : mono) peak = std::max(peak, std::fabs(v));
    // Near-silence keeps its level, which avoids a division by zero and a huge gain on noise. A
    // peak of 0.3 gives a gain of 2.
    if (peak > 0.0001f) {
        const float gain = 0.6f / peak;
        for (float& v : mono) v *= gain;
    }
    if (channels <= 1) return mono;
    // Repeats each sample across its frame, so a, b becomes a, a, b, b for two channels.
    std::vector<float> out(mono.size() * channels);
    for (std::size_t i = 0; i < mono.size(); ++i)
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * channels), channels, mono[i]);
    return out;
}

void play_preset_now(ChimePreset preset) {
    std::lock_guard lk(g_slot_mu);
    ChimeOutput* out = usable_output();
    if (!out) return;
    const auto index = static_cast<std::size_t>(preset);
    PreparedSound sound;
    if (preset == ChimePreset::Custom) sound = custom_sound(*out);
    else if (index < kSynthPresetCount) sound = out->sounds.presets[index];
    // The first preset stands in for a custom chime that is absent or cannot be decoded, and for
    // an index outside the synthesised presets.
    if (!sound) sound = out->sounds.presets[0];
    queue_chime_samples(out->link->queue, *sound);
}

void play_cue_now(SoundCue cue) {
    const auto index = static_cast<std::size_t>(cue);
    // Checked before the slot is touched, so an invalid cue does not open a device.
    if (index >= kCueCount) return;
    std::lock_guard lk(g_slot_mu);
    ChimeOutput* out = usable_output();
    if (!out) return;
    queue_chime_samples(out->link->queue, *out->sounds.cues[index]);
}

void play_chime_preset(ChimePreset preset) {
    start_player([preset] { play_preset_now(preset); });
}

void play_cue(SoundCue cue) {
    start_player([cue] { play_cue_now(cue); });
}

void warm_chime_output() {
    // Opened without the slot's lock, so a player is not held up meanwhile. Being declared before
    // the lock guard, a surplus output is destroyed after the lock is released.
    std::unique_ptr<ChimeOutput> out = open_chime_output();
    write_log_line(out ? "chime: output stream ready" : "chime: no output stream yet; the next sound will try again");
    std::lock_guard lk(g_slot_mu);
    // A player that got there first keeps its output; this one is released.
    if (!g_slot) g_slot = std::move(out);
}

void ChimeAudioService::play_cue(int cue) {
    // The range is checked on the int, before the cast. The qualified call is needed because the
    // plain name would find this member instead of the free function.
    if (cue >= 0 && static_cast<std::size_t>(cue) < kCueCount) audio::play_cue(static_cast<SoundCue>(cue));
}

namespace chime_testing {

// Returns once the stop is signalled; the stream itself closes a little later on the output
// thread.
void reset() {
    std::lock_guard lk(g_slot_mu);
    g_slot.reset();
}

std::optional<OpenOutput> open_output() {
    std::lock_guard lk(g_slot_mu);
    if (!g_slot) return std::nullopt;
    return OpenOutput{g_slot->device_name, g_slot->sample_rate, g_slot->channels};
}

bool output_failed() {
    std::lock_guard lk(g_slot_mu);
    // An empty slot also gives false, so this alone does not show that an output is open.
    return g_slot && g_slot->link->failed.load();
}

}  // namespace chime_testing

}  // namespace vantle::audio
