// The sound state's helpers: the sample clock and formats every device uses, and the
// machine's bookkeeping of calls, processes, devices and listeners.
#include "platform/sim/audio_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace vantle::platform::sim {

namespace audio_detail {

// Finds the queue's thread id by running a task there and waiting for it, so this blocks until the
// new thread has run once. The wait also orders the task's write before the read below.
Serial Serial::make(std::string label) {
    Serial s;
    s.queue = std::make_shared<SimQueue>(std::move(label));
    auto id = std::make_shared<std::thread::id>();
    s.queue->post([id] { *id = std::this_thread::get_id(); })->wait();
    s.thread = *id;
    return s;
}

// Works by posting an empty task behind the others and waiting for it. From the queue's own thread
// that wait could never end, hence the early return, which also covers a Serial without a queue.
void Serial::drain() const {
    if (!queue || std::this_thread::get_id() == thread) return;
    queue->post([] {})->wait();
}

// Integer division rounds down: 44100 gives 441 frames, 11025 gives 110, and a rate below 100
// gives 1.
std::uint32_t block_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

// Counts from the origin each time instead of adding up block lengths, so rounding never
// accumulates: frame 441 at 44100 is 10,000,000 ns after the origin. A rate of 0 is taken as 1 to
// avoid dividing by zero.
MonoTime sample_time(MonoTime origin, std::uint64_t n, std::uint32_t rate) {
    const double ns = static_cast<double>(n) * 1e9 / std::max<std::uint32_t>(rate, 1);
    return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

MonoTime block_due(MonoTime origin, std::uint64_t block, std::uint32_t frames, std::uint32_t rate) {
    return sample_time(origin, block * frames, rate);
}

std::size_t sample_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8:
            return 1;
        case SampleFormat::I16:
        case SampleFormat::U16:
            return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32:
            return 4;
        case SampleFormat::I64:
        case SampleFormat::U64:
        case SampleFormat::F64:
            return 8;
    }
    return 4;
}

// `out` needs room for sample_bytes(format) bytes. It may be unaligned, which is why values are
// copied in with memcpy.
void store_sample(SampleFormat format, double x, std::uint8_t* out) {
    // Summed voices can exceed full scale; without the clamp the integer conversions below would
    // overflow.
    x = std::clamp(x, -1.0, 1.0);
    switch (format) {
        case SampleFormat::F32: {
            const float v = static_cast<float>(x);
            std::memcpy(out, &v, 4);
            return;
        }
        case SampleFormat::F64:
            std::memcpy(out, &x, 8);
            return;
        case SampleFormat::I16: {
            const auto v = static_cast<std::int16_t>(std::lround(x * 32767.0));
            std::memcpy(out, &v, 2);
            return;
        }
        case SampleFormat::U16: {
            // Flipping the top bit moves signed zero to the middle of the unsigned range: 0
            // becomes 0x8000, 1.0 becomes 0xFFFF and -1.0 becomes 1.
            const auto v = static_cast<std::uint16_t>(static_cast<std::uint16_t>(std::lround(x * 32767.0)) ^ 0x8000u);
            std::memcpy(out, &v, 2);
            return;
        }
        case SampleFormat::I32: {
            const auto v = static_cast<std::int32_t>(std::llround(x * 2147483647.0));
            std::memcpy(out, &v, 4);
            return;
        }
        default:
            std::memset(out, 0, sample_bytes(format));
            return;
    }
}

// The phase comes from the absolute frame number, so consecutive blocks join without a jump. The
// sum is not limited here: five voices at 0.25 can reach 1.25, and store_sample clamps it. `rate`
// must not be 0.
std::vector<double> mix(const std::vector<Voice>& voices, std::uint64_t first, std::uint32_t frames,
                        std::uint32_t rate, MonoTime origin) {
    std::vector<double> out(frames, 0.0);
    for (const auto& v : voices) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::uint64_t n = first + i;
            if (!v.holes.empty()) {
                const MonoTime t = sample_time(origin, n, rate);
                bool silent = false;
                // A hole includes its start but not its end, so sound returns exactly at `to`.
                for (const auto& [from, to] : v.holes) silent = silent || (t >= from && t < to);
                if (silent) continue;
            }
            out[i] += kAmplitude * std::sin(2.0 * std::numbers::pi * v.hz * static_cast<double>(n) / rate);
        }
    }
    return out;
}

}  // namespace audio_detail

// The call is logged before any hang, so a blocked call already shows in the log. The fault is
// looked up after the hang, so one set meanwhile counts.
OSStatus SimAudio::Core::enter(std::unique_lock<std::mutex>& lk, std::string_view op, Json detail) {
    detail["call"] = std::string(op);
    calls.push_back(std::move(detail));
    while (calls.size() > audio_detail::kCallLogMax) calls.pop_front();
    // Waiting releases the mutex, so state read before enter() may be stale once it returns.
    hang_cv.wait(lk, [&] { return closing || hangs.find(op) == hangs.end(); });
    auto it = faults.find(op);
    return it == faults.end() ? kAudioNoError : it->second;
}

Error SimAudio::Core::layer_error(std::string_view op, OSStatus status) const {
    return Err(fmt::format("{} failed with status {}", op, status));
}

// Either criterion is enough, and with neither set nothing matches.
bool SimAudio::Core::matches(const std::optional<std::string>& name, const std::optional<std::uint32_t>& pid,
                             std::uint32_t p, const std::string& p_name) {
    return (pid && *pid == p) || (name && *name == p_name);
}

// The pointers lead into `tones`: use them only under the lock and before the tones change.
std::map<std::uint32_t, std::vector<const ToneSpec*>> SimAudio::Core::playing() {
    std::map<std::uint32_t, std::vector<const ToneSpec*>> out;
    out[system->self_pid()];
    if (tones.empty()) return out;
    for (const auto& p : processes->snapshot()) {
        const auto pid = static_cast<std::uint32_t>(p.pid);
        for (const auto& t : tones)
            if (matches(t.process, t.pid, pid, p.name)) out[pid].push_back(&t);
    }
    return out;
}

// Both maps are filled together, so a pid keeps one object id and can be found from it.
AudioObjectID SimAudio::Core::object_for(std::uint32_t pid) {
    auto it = object_of_pid.find(pid);
    if (it != object_of_pid.end()) return it->second;
    const AudioObjectID id = next_object++;
    object_of_pid[pid] = id;
    pid_of_object[id] = pid;
    return id;
}

std::vector<std::pair<Clock::MonoTime, Clock::MonoTime>> SimAudio::Core::holes_of(std::uint32_t pid,
                                                                                 const std::string& name) const {
    std::vector<std::pair<MonoTime, MonoTime>> out;
    for (const auto& h : holes)
        if (matches(h.process, h.pid, pid, name)) out.emplace_back(h.from, h.to);
    return out;
}

// The returned reference is to the cache itself, which the next refresh rewrites.
const std::map<std::uint32_t, SimAudio::Core::Player>& SimAudio::Core::players() {
    const MonoTime now = clock->now();
    // A clock reading earlier than the last refresh also forces a new one.
    if (heard_at && now >= *heard_at && now - *heard_at < kHeardRefresh) return heard;
    heard.clear();
    heard[system->self_pid()];
    if (!tones.empty()) {
        for (const auto& p : processes->snapshot()) {
            const auto pid = static_cast<std::uint32_t>(p.pid);
            for (const auto& t : tones) {
                if (!matches(t.process, t.pid, pid, p.name)) continue;
                Player& player = heard[pid];
                player.name = p.name;
                player.tones_hz.push_back(t.tone_hz);
            }
        }
    }
    heard_at = now;
    return heard;
}

std::vector<audio_detail::Voice> SimAudio::Core::voices_of(const TapDescription& d) {
    std::vector<Voice> out;
    const std::set<AudioObjectID> listed(d.processes.begin(), d.processes.end());
    const bool global = d.kind == TapKind::GlobalExcludingProcesses;
    for (const auto& [pid, player] : players()) {
        const bool in_list = listed.count(object_for(pid)) > 0;
        // Skips listed processes for a global tap and unlisted ones for a mixdown.
        if (global == in_list) continue;
        for (double hz : player.tones_hz) out.push_back(Voice{hz, holes_of(pid, player.name)});
    }
    if (global && desktop) out.push_back(Voice{desktop->tone_hz, {}});
    return out;
}

// Reads the process table afresh, not the 100 ms cache, so a process that has just started counts.
std::optional<ToneSpec> SimAudio::Core::format_source(const TapDescription& d) {
    if (d.kind == TapKind::GlobalExcludingProcesses) return desktop;
    const auto now_playing = playing();
    std::vector<AudioObjectID> sorted = d.processes;
    // Sorting makes the lowest playing object id win, whatever order the description lists them
    // in.
    std::sort(sorted.begin(), sorted.end());
    for (AudioObjectID obj : sorted) {
        auto it = pid_of_object.find(obj);
        if (it == pid_of_object.end()) continue;
        auto p = now_playing.find(it->second);
        // The daemon's own entry can be present with no tones, so presence alone is not enough.
        if (p != now_playing.end() && !p->second.empty()) return *p->second.front();
    }
    return std::nullopt;
}

// The pointer leads into the vector, so adding or removing microphones invalidates it.
SimAudio::Core::Mic* SimAudio::Core::mic_by_id(AudioObjectID id) {
    for (auto& m : mics)
        if (m.id == id) return &m;
    return nullptr;
}

SimAudio::Core::Mic* SimAudio::Core::mic_by_name(const std::string& name) {
    for (auto& m : mics)
        if (m.spec.name == name) return &m;
    return nullptr;
}

SimAudio::Core::Output* SimAudio::Core::output_by_id(AudioObjectID id) {
    for (auto& o : outputs)
        if (o.id == id) return &o;
    return nullptr;
}

SimAudio::Core::Output* SimAudio::Core::output_by_name(const std::string& name) {
    for (auto& o : outputs)
        if (o.spec.name == name) return &o;
    return nullptr;
}

// List order decides, so unplugging the current default passes the role to the next usable
// microphone.
AudioObjectID SimAudio::Core::default_input() const {
    for (const auto& m : mics)
        if (m.spec.plugged && m.spec.input) return m.id;
    return kAudioObjectUnknown;
}

// One stalled tap holds up the whole aggregate device.
bool SimAudio::Core::tap_stalled(const Aggregate& a) const {
    if (all_taps_stalled) return true;
    for (AudioObjectID t : a.taps) {
        auto it = taps.find(t);
        if (it != taps.end() && stalled_tap_names.count(it->second.description.name)) return true;
    }
    return false;
}

void SimAudio::Core::notify(const std::vector<std::uint32_t>& properties) {
    for (const auto& [token, l] : listeners) {
        if (std::find(properties.begin(), properties.end(), l.property) == properties.end()) continue;
        auto fn = l.fn;
        const std::uint32_t prop = l.property;
        // Posted, not called, because the mutex is held here and a listener may call back into the
        // machine. The task shares ownership of the function, which therefore outlives its
        // listener's removal.
        notify_queue->post([fn, prop] { (*fn)(std::span<const std::uint32_t>(&prop, 1)); });
    }
}

}  // namespace vantle::platform::sim
