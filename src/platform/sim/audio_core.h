// The simulated machine's sound state, shared by the files of SimAudio (only they
// include it): the tones, taps, microphones and outputs under one lock, and the
// deliveries each kind of device makes on the machine's clock.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <numbers>
#include <thread>

#include "platform/sim/audio.h"

namespace vantle::platform::sim {

namespace audio_detail {

using MonoTime = Clock::MonoTime;

// A serial queue and the thread it runs on.
struct Serial {
    std::shared_ptr<SimQueue> queue;
    std::thread::id thread;

    static Serial make(std::string label) {
        Serial s;
        s.queue = std::make_shared<SimQueue>(std::move(label));
        auto id = std::make_shared<std::thread::id>();
        s.queue->post([id] { *id = std::this_thread::get_id(); })->wait();
        s.thread = *id;
        return s;
    }
    // Waits until every task posted so far has run (nothing to wait for on its own thread).
    void drain() const {
        if (!queue || std::this_thread::get_id() == thread) return;
        queue->post([] {})->wait();
    }
};

// One source of sound in a block: a tone, silent inside its holes.
struct Voice {
    double hz = 0;
    std::vector<std::pair<MonoTime, MonoTime>> holes;
};

inline constexpr std::size_t kCallLogMax = 1024;
inline constexpr double kAmplitude = 0.25;
inline constexpr std::uint32_t kOutputRate = 48000;
inline constexpr std::uint16_t kOutputChannels = 2;

// 10 ms of sound per delivery (at least one frame).
inline std::uint32_t block_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

// The device's sample clock: when frame `n` of a stream that began at `origin` is
// captured (or played).
inline MonoTime sample_time(MonoTime origin, std::uint64_t n, std::uint32_t rate) {
    const double ns = static_cast<double>(n) * 1e9 / std::max<std::uint32_t>(rate, 1);
    return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A block is delivered once its last frame is in: block k (from 0) at the time of frame
// (k + 1) * frames.
inline MonoTime block_due(MonoTime origin, std::uint64_t block, std::uint32_t frames, std::uint32_t rate) {
    return sample_time(origin, block * frames, rate);
}

inline std::size_t sample_bytes(SampleFormat f) {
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

// One value -1..1 written in `format` at `out`.
inline void store_sample(SampleFormat format, double x, std::uint8_t* out) {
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

// `frames` mono values starting at frame `first` of a device running since `origin`.
inline std::vector<double> mix(const std::vector<Voice>& voices, std::uint64_t first, std::uint32_t frames,
                        std::uint32_t rate, MonoTime origin) {
    std::vector<double> out(frames, 0.0);
    for (const auto& v : voices) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            const std::uint64_t n = first + i;
            if (!v.holes.empty()) {
                const MonoTime t = sample_time(origin, n, rate);
                bool silent = false;
                for (const auto& [from, to] : v.holes) silent = silent || (t >= from && t < to);
                if (silent) continue;
            }
            out[i] += kAmplitude * std::sin(2.0 * std::numbers::pi * v.hz * static_cast<double>(n) / rate);
        }
    }
    return out;
}

}  // namespace audio_detail

// ---------------------------------------------------------------------------------
// The machine's state.

struct SimAudio::Core : std::enable_shared_from_this<SimAudio::Core> {
    using Json = json::Json;
    using MonoTime = Clock::MonoTime;
    using Serial = audio_detail::Serial;
    using Voice = audio_detail::Voice;

    std::shared_ptr<ProcessTable> processes;
    std::shared_ptr<SystemInfo> system;
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimQueue> notify_queue;

    mutable std::mutex mu;
    std::condition_variable hang_cv;
    bool closing = false;

    struct Hole {
        std::optional<std::string> process;
        std::optional<std::uint32_t> pid;
        MonoTime from{};
        MonoTime to{};
    };
    std::vector<ToneSpec> tones;
    std::vector<Hole> holes;
    std::optional<ToneSpec> desktop;

    std::map<std::uint32_t, AudioObjectID> object_of_pid;
    std::map<AudioObjectID, std::uint32_t> pid_of_object;
    AudioObjectID next_object = 0x100;

    struct Tap {
        TapDescription description;
        std::string uid;
        StreamBasicDescription format;
        std::string layout;
    };
    std::map<AudioObjectID, Tap> taps;

    struct Proc {
        DeviceIOProc proc;
        bool running = false;
        std::uint64_t generation = 0;
        std::uint64_t blocks = 0;
        MonoTime origin{};
    };
    struct Aggregate {
        AggregateDeviceDescription description;
        std::vector<AudioObjectID> taps;
        std::map<IOProcID, std::shared_ptr<Proc>> procs;
        Serial serial;
    };
    std::map<AudioObjectID, Aggregate> aggregates;
    IOProcID next_proc = 1;

    struct Mic {
        MicSpec spec;
        AudioObjectID id = 0;
        bool stalled = false;
    };
    std::vector<Mic> mics;

    struct Stream {
        std::uint64_t id = 0;
        AudioObjectID device = 0;
        InputConfig config;
        InputDataCallback data;
        StreamErrorCallback error;
        bool watch = false;
        bool playing = false;
        bool gone = false;     // its device went away
        bool dropped = false;  // the owner dropped it: no callback any more
        std::uint64_t blocks = 0;
        MonoTime origin{};
        Serial serial;
    };
    std::map<std::uint64_t, std::weak_ptr<Stream>> streams;
    std::uint64_t next_stream = 1;

    struct Listener {
        std::uint32_t property = 0;
        std::shared_ptr<PropertyListener> fn;
    };
    std::map<ListenerToken, Listener> listeners;
    ListenerToken next_token = 1;

    std::map<std::string, OSStatus, std::less<>> faults;
    std::set<std::string, std::less<>> hangs;
    TapSupport support{true, true, true};
    bool all_taps_stalled = false;
    std::set<std::string> stalled_tap_names;
    std::uint64_t permission = kAuthorizationAuthorized;
    std::string answer = "grant";

    // The output devices and the default one (kAudioObjectUnknown: none).
    struct Output {
        OutputSpec spec;
        AudioObjectID id = 0;
        std::vector<std::uint8_t> record;
    };
    std::vector<Output> outputs;
    AudioObjectID default_out = kAudioObjectUnknown;
    struct OutStream {
        std::uint64_t id = 0;
        AudioObjectID device = 0;
        OutputConfig config;
        OutputDataCallback data;
        StreamErrorCallback error;
        bool playing = false;
        bool failed = false;
        bool dropped = false;
        std::uint64_t blocks = 0;
        MonoTime origin{};
        Serial serial;
    };
    std::map<std::uint64_t, std::weak_ptr<OutStream>> out_streams;
    // A minute of 48 kHz stereo f32: a test reads records of a few seconds.
    static constexpr std::size_t kRecordMaxBytes = 60u * 48000u * 2u * 4u;

    std::deque<Json> calls;
    std::uint64_t tap_cycles = 0;
    std::uint64_t mic_blocks = 0;

    // ---- Helpers (mutex held unless said otherwise) ----------------------------------

    // Logs the call, waits out a hang, and gives the status the call answers.
    OSStatus enter(std::unique_lock<std::mutex>& lk, std::string_view op, Json detail = Json::object()) {
        detail["call"] = std::string(op);
        calls.push_back(std::move(detail));
        while (calls.size() > audio_detail::kCallLogMax) calls.pop_front();
        hang_cv.wait(lk, [&] { return closing || hangs.find(op) == hangs.end(); });
        auto it = faults.find(op);
        return it == faults.end() ? kAudioNoError : it->second;
    }

    Error layer_error(std::string_view op, OSStatus status) const {
        return Err(fmt::format("{} failed with status {}", op, status));
    }

    // Tells the owner of a stream (an input or output one) `why` it ended, on the
    // stream's queue, unless the owner has dropped it by then.
    template <class S>
    void post_stream_error(const std::shared_ptr<S>& s, std::string why) {
        s->serial.queue->post([wc = weak_from_this(), s, why = std::move(why)] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk(core->mu);
                if (s->dropped) return;
            }
            s->error(why);
        });
    }

    // Lists the new stream `s` in `live` by its id, and forgets the streams gone since.
    template <class S>
    static void keep_stream(std::map<std::uint64_t, std::weak_ptr<S>>& live, const std::shared_ptr<S>& s) {
        live[s->id] = s;
        for (auto it = live.begin(); it != live.end();) it = it->second.expired() ? live.erase(it) : std::next(it);
    }

    static bool matches(const std::optional<std::string>& name, const std::optional<std::uint32_t>& pid,
                        std::uint32_t p, const std::string& p_name) {
        return (pid && *pid == p) || (name && *name == p_name);
    }

    // The processes that play sound now: pid -> the tones they play (the daemon's own
    // process plays none, but has an object).
    std::map<std::uint32_t, std::vector<const ToneSpec*>> playing() {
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

    AudioObjectID object_for(std::uint32_t pid) {
        auto it = object_of_pid.find(pid);
        if (it != object_of_pid.end()) return it->second;
        const AudioObjectID id = next_object++;
        object_of_pid[pid] = id;
        pid_of_object[id] = pid;
        return id;
    }

    std::vector<std::pair<MonoTime, MonoTime>> holes_of(std::uint32_t pid, const std::string& name) const {
        std::vector<std::pair<MonoTime, MonoTime>> out;
        for (const auto& h : holes)
            if (matches(h.process, h.pid, pid, name)) out.emplace_back(h.from, h.to);
        return out;
    }

    // The playing processes as the deliveries hear them: pid -> its name and tones. Read
    // from the process table at most every `kHeardRefresh` of the machine's clock (and
    // again whenever the tones change): every device delivers every 10 ms, and reading
    // the whole table that often would leave the deliveries behind the clock.
    struct Player {
        std::string name;
        std::vector<double> tones_hz;
    };
    static constexpr std::chrono::milliseconds kHeardRefresh{100};
    std::map<std::uint32_t, Player> heard;
    std::optional<MonoTime> heard_at;

    const std::map<std::uint32_t, Player>& players() {
        const MonoTime now = clock->now();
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

    // The voices a tap hears now.
    std::vector<Voice> voices_of(const TapDescription& d) {
        std::vector<Voice> out;
        const std::set<AudioObjectID> listed(d.processes.begin(), d.processes.end());
        const bool global = d.kind == TapKind::GlobalExcludingProcesses;
        for (const auto& [pid, player] : players()) {
            const bool in_list = listed.count(object_for(pid)) > 0;
            if (global == in_list) continue;
            for (double hz : player.tones_hz) out.push_back(Voice{hz, holes_of(pid, player.name)});
        }
        if (global && desktop) out.push_back(Voice{desktop->tone_hz, {}});
        return out;
    }

    // The tone whose format a new tap takes.
    std::optional<ToneSpec> format_source(const TapDescription& d) {
        if (d.kind == TapKind::GlobalExcludingProcesses) return desktop;
        const auto now_playing = playing();
        std::vector<AudioObjectID> sorted = d.processes;
        std::sort(sorted.begin(), sorted.end());
        for (AudioObjectID obj : sorted) {
            auto it = pid_of_object.find(obj);
            if (it == pid_of_object.end()) continue;
            auto p = now_playing.find(it->second);
            if (p != now_playing.end() && !p->second.empty()) return *p->second.front();
        }
        return std::nullopt;
    }

    Mic* mic_by_id(AudioObjectID id) {
        for (auto& m : mics)
            if (m.id == id) return &m;
        return nullptr;
    }
    Mic* mic_by_name(const std::string& name) {
        for (auto& m : mics)
            if (m.spec.name == name) return &m;
        return nullptr;
    }
    Output* output_by_id(AudioObjectID id) {
        for (auto& o : outputs)
            if (o.id == id) return &o;
        return nullptr;
    }
    Output* output_by_name(const std::string& name) {
        for (auto& o : outputs)
            if (o.spec.name == name) return &o;
        return nullptr;
    }

    AudioObjectID default_input() const {
        for (const auto& m : mics)
            if (m.spec.plugged && m.spec.input) return m.id;
        return kAudioObjectUnknown;
    }

    bool tap_stalled(const Aggregate& a) const {
        if (all_taps_stalled) return true;
        for (AudioObjectID t : a.taps) {
            auto it = taps.find(t);
            if (it != taps.end() && stalled_tap_names.count(it->second.description.name)) return true;
        }
        return false;
    }

    // Tells the listeners of these properties, on the notification thread.
    void notify(const std::vector<std::uint32_t>& properties) {
        for (const auto& [token, l] : listeners) {
            if (std::find(properties.begin(), properties.end(), l.property) == properties.end()) continue;
            auto fn = l.fn;
            const std::uint32_t prop = l.property;
            notify_queue->post([fn, prop] { (*fn)(std::span<const std::uint32_t>(&prop, 1)); });
        }
    }

    // ---- Deliveries (each with its kind of device: taps, microphones, outputs) ----------

    void schedule_cycle(AudioObjectID device, IOProcID id, std::shared_ptr<Proc> proc, std::uint64_t gen,
                        std::uint32_t rate, MonoTime due);
    LatchRef fire_cycle(AudioObjectID device, IOProcID id, const std::shared_ptr<Proc>& p, std::uint64_t gen,
                        std::uint32_t rate);
    // The stream's next block (an input or output stream's) at `due` on the machine's
    // clock, while both the machine and the stream are there.
    template <class S>
    void schedule_block(const std::shared_ptr<S>& s, MonoTime due) {
        std::weak_ptr<Core> wc = weak_from_this();
        std::weak_ptr<S> ws = s;
        clock->schedule(due, [wc, ws]() -> LatchRef {
            auto core = wc.lock();
            auto st = ws.lock();
            if (!core || !st) return nullptr;
            return core->fire_block(st);
        });
    }
    LatchRef fire_block(const std::shared_ptr<Stream>& s);
    // Asks the stream for its next 10 ms and keeps what it played in the device's record.
    LatchRef fire_block(const std::shared_ptr<OutStream>& s);
};

}  // namespace vantle::platform::sim
