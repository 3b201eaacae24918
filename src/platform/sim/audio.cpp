#include "platform/sim/audio.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <numbers>
#include <thread>

#include "util/text.h"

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

}  // namespace audio_detail

namespace {

using json::Json;
using MonoTime = Clock::MonoTime;
using audio_detail::Serial;
using audio_detail::Voice;

constexpr std::size_t kCallLogMax = 1024;
constexpr double kAmplitude = 0.25;
constexpr std::uint32_t kOutputRate = 48000;
constexpr std::uint16_t kOutputChannels = 2;

// 10 ms of sound per delivery (at least one frame).
std::uint32_t block_frames(std::uint32_t rate) { return std::max<std::uint32_t>(rate / 100, 1); }

// The device's sample clock: when frame `n` of a stream that began at `origin` is
// captured (or played).
MonoTime sample_time(MonoTime origin, std::uint64_t n, std::uint32_t rate) {
    const double ns = static_cast<double>(n) * 1e9 / std::max<std::uint32_t>(rate, 1);
    return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A block is delivered once its last frame is in: block k (from 0) at the time of frame
// (k + 1) * frames.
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

// One value -1..1 written in `format` at `out`.
void store_sample(SampleFormat format, double x, std::uint8_t* out) {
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

bool tap_layout_known(const std::string& layout) {
    return layout == "f32" || layout == "f32_planar" || layout == "i16" || layout == "i32" || layout == "aac";
}

StreamBasicDescription tap_asbd(std::uint32_t rate, std::uint16_t channels, const std::string& layout) {
    StreamBasicDescription d;
    d.sample_rate = rate;
    d.channels_per_frame = channels;
    d.frames_per_packet = 1;
    if (layout == "aac") {
        d.format_id = four_char_code("aac ");
        d.frames_per_packet = 1024;
        return d;
    }
    d.format_id = kAudioFormatLinearPCM;
    std::uint32_t bytes = 4;
    if (layout == "i16") {
        bytes = 2;
        d.format_flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    } else if (layout == "i32") {
        d.format_flags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    } else {
        d.format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
        if (layout == "f32_planar") d.format_flags |= kAudioFormatFlagIsNonInterleaved;
    }
    d.bits_per_channel = bytes * 8;
    d.bytes_per_frame = (d.format_flags & kAudioFormatFlagIsNonInterleaved) ? bytes : bytes * channels;
    d.bytes_per_packet = d.bytes_per_frame;
    return d;
}

// `frames` mono values starting at frame `first` of a device running since `origin`.
std::vector<double> mix(const std::vector<Voice>& voices, std::uint64_t first, std::uint32_t frames,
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

Status check_keys(const Json& v, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!v.is_object()) return Err(std::string(what) + ": expected an object");
    for (const auto& [k, _] : v.items()) {
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            return Err(std::string(what) + ": unknown key `" + k + "`");
    }
    return Ok();
}

Result<std::uint32_t> whole(const Json& v, std::string_view what, std::uint64_t max = 0xFFFFFFFFull) {
    const bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    if (!ok || v.get<std::uint64_t>() > max)
        return Err(fmt::format("{}: expected a whole number from 0 to {}", what, max));
    return static_cast<std::uint32_t>(v.get<std::uint64_t>());
}

Result<double> positive(const Json& v, std::string_view what) {
    if (!v.is_number() || !std::isfinite(v.get<double>()) || v.get<double>() < 0)
        return Err(std::string(what) + ": expected a number of at least 0");
    return v.get<double>();
}

Result<std::string> text_of(const Json& v, std::string_view what) {
    if (!v.is_string()) return Err(std::string(what) + ": expected a text");
    return v.get<std::string>();
}

Result<bool> flag_of(const Json& v, std::string_view what) {
    if (!v.is_boolean()) return Err(std::string(what) + ": expected true or false");
    return v.get<bool>();
}

Result<OSStatus> status_of(const Json& v, std::string_view what) {
    if (!v.is_number_integer() || v.get<std::int64_t>() < std::numeric_limits<std::int32_t>::min() ||
        v.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
        return Err(std::string(what) + ": expected a status code");
    return static_cast<OSStatus>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
}

}  // namespace

// ---------------------------------------------------------------------------------
// Readers.

Result<ToneSpec> tone_spec_from_json(const Json& v, bool needs_owner) {
    VANTLE_TRY(check_keys(v, "tone", {"process", "pid", "tone_hz", "rate", "channels", "format", "holes", "op"}));
    ToneSpec s;
    if (v.contains("process")) {
        VANTLE_ASSIGN_OR_RETURN(std::string p, text_of(v["process"], "process"));
        if (p.empty()) return Err("process: expected a process name");
        s.process = p;
    }
    if (v.contains("pid")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t pid, whole(v["pid"], "pid"));
        s.pid = pid;
    }
    if (s.process && s.pid) return Err("tone: give `process` or `pid`, not both");
    if (needs_owner && !s.process && !s.pid) return Err("tone: needs `process` or `pid`");
    if (v.contains("tone_hz")) { VANTLE_ASSIGN_OR_RETURN(s.tone_hz, positive(v["tone_hz"], "tone_hz")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(s.rate, whole(v["rate"], "rate"));
        if (s.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        s.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(s.layout, text_of(v["format"], "format"));
        if (!tap_layout_known(s.layout)) return Err("format: expected f32, f32_planar, i16, i32 or aac");
    }
    if (v.contains("holes")) {
        if (!v["holes"].is_array()) return Err("holes: expected a list");
        for (const auto& h : v["holes"]) {
            VANTLE_TRY(check_keys(h, "holes", {"at_ms", "ms"}));
            if (!h.contains("at_ms") || !h.contains("ms")) return Err("holes: each needs `at_ms` and `ms`");
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t at, whole(h["at_ms"], "holes.at_ms"));
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t ms, whole(h["ms"], "holes.ms"));
            s.holes.emplace_back(at, ms);
        }
    }
    return s;
}

Result<MicSpec> mic_spec_from_json(const Json& v) {
    VANTLE_TRY(
        check_keys(v, "microphone",
                   {"name", "rate", "channels", "tone_hz", "level", "format", "input", "plugged", "unplug_at_ms",
                    "replug_at_ms", "op"}));
    MicSpec m;
    if (v.contains("name")) { VANTLE_ASSIGN_OR_RETURN(m.name, text_of(v["name"], "name")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(m.rate, whole(v["rate"], "rate"));
        if (m.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        m.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("tone_hz")) { VANTLE_ASSIGN_OR_RETURN(m.tone_hz, positive(v["tone_hz"], "tone_hz")); }
    if (v.contains("level")) {
        VANTLE_ASSIGN_OR_RETURN(m.level, positive(v["level"], "level"));
        if (m.level > 1.0) return Err("level: expected a fraction of full scale from 0 to 1");
    }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(std::string f, text_of(v["format"], "format"));
        auto fmt = sample_format_from_name(f);
        if (!fmt) return Err("format: expected a sample format such as i16, u16 or f32");
        m.format = *fmt;
    }
    if (v.contains("input")) { VANTLE_ASSIGN_OR_RETURN(m.input, flag_of(v["input"], "input")); }
    if (v.contains("plugged")) { VANTLE_ASSIGN_OR_RETURN(m.plugged, flag_of(v["plugged"], "plugged")); }
    for (const char* key : {"unplug_at_ms", "replug_at_ms"}) {
        if (!v.contains(key)) continue;
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t ms, whole(v[key], key));
        (std::string_view(key) == "unplug_at_ms" ? m.unplug_at_ms : m.replug_at_ms) = ms;
    }
    return m;
}

Result<OutputSpec> output_spec_from_json(const Json& v) {
    VANTLE_TRY(check_keys(v, "output", {"name", "rate", "channels", "format", "default", "op"}));
    OutputSpec o;
    if (v.contains("name")) { VANTLE_ASSIGN_OR_RETURN(o.name, text_of(v["name"], "name")); }
    if (v.contains("rate")) {
        VANTLE_ASSIGN_OR_RETURN(o.rate, whole(v["rate"], "rate"));
        if (o.rate == 0) return Err("rate: expected a rate above 0");
    }
    if (v.contains("channels")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint32_t c, whole(v["channels"], "channels", 64));
        if (c == 0) return Err("channels: expected 1 to 64");
        o.channels = static_cast<std::uint16_t>(c);
    }
    if (v.contains("format")) {
        VANTLE_ASSIGN_OR_RETURN(std::string f, text_of(v["format"], "format"));
        auto fmt = sample_format_from_name(f);
        if (!fmt) return Err("format: expected a sample format such as i16, u16 or f32");
        o.format = *fmt;
    }
    return o;
}

Result<AudioScenario> audio_scenario_from_json(const Json& s) {
    AudioScenario out;
    if (!s.is_object()) return Err("scenario: expected an object");
    if (s.contains("microphones")) {
        const auto& list = s["microphones"];
        if (!list.is_array()) return Err("microphones: expected a list");
        std::vector<MicSpec> mics;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto m = mic_spec_from_json(list[i]);
            if (!m.ok()) return Err(fmt::format("microphones[{}]: {}", i, m.error()));
            mics.push_back(std::move(*m));
        }
        out.microphones = std::move(mics);
    }
    if (s.contains("process_audio")) {
        const Json& pa = s["process_audio"];
        const Json list = pa.is_array() ? pa : Json::array({pa});
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto t = tone_spec_from_json(list[i], false);
            if (!t.ok()) return Err(fmt::format("process_audio[{}]: {}", i, t.error()));
            if (t->process || t->pid) {
                out.process_tones.push_back(std::move(*t));
                continue;
            }
            // Without an owner: the processes that own the scenario's windows.
            if (s.contains("windows") && s["windows"].is_array()) {
                for (const auto& w : s["windows"]) {
                    if (!w.is_object() || !w.contains("owner")) continue;
                    ToneSpec one = *t;
                    if (w["owner"].is_string())
                        one.process = w["owner"].get<std::string>();
                    else if (w["owner"].is_number_unsigned())
                        one.pid = w["owner"].get<std::uint32_t>();
                    else
                        continue;
                    out.process_tones.push_back(std::move(one));
                }
            }
        }
    }
    if (s.contains("desktop_audio")) {
        if (s["desktop_audio"].is_null()) {
            out.desktop = std::optional<ToneSpec>{};
        } else {
            auto t = tone_spec_from_json(s["desktop_audio"], false);
            if (!t.ok()) return Err("desktop_audio: " + t.error());
            if (t->process || t->pid) return Err("desktop_audio: belongs to no process");
            out.desktop = std::optional<ToneSpec>(std::move(*t));
        }
    }
    // "permissions": {"microphone": true | false | a status 0 to 3}
    if (s.contains("permissions") && s["permissions"].is_object() && s["permissions"].contains("microphone")) {
        const Json& m = s["permissions"]["microphone"];
        if (m.is_boolean()) {
            out.permission = m.get<bool>() ? kAuthorizationAuthorized : kAuthorizationDenied;
        } else {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(m, "permissions.microphone", 3));
            out.permission = p;
        }
    }
    if (s.contains("outputs")) {
        const auto& list = s["outputs"];
        if (!list.is_array()) return Err("outputs: expected a list");
        std::vector<OutputSpec> outs;
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto o = output_spec_from_json(list[i]);
            if (!o.ok()) return Err(fmt::format("outputs[{}]: {}", i, o.error()));
            if (list[i].contains("default")) {
                VANTLE_ASSIGN_OR_RETURN(bool d, flag_of(list[i]["default"], "outputs.default"));
                if (d) out.default_output = o->name;
            }
            outs.push_back(std::move(*o));
        }
        out.outputs = std::move(outs);
    }
    if (s.contains("audio")) {
        const Json& a = s["audio"];
        VANTLE_TRY(check_keys(a, "audio", {"taps_supported", "faults", "permission", "answer"}));
        if (a.contains("taps_supported")) {
            VANTLE_ASSIGN_OR_RETURN(bool b, flag_of(a["taps_supported"], "audio.taps_supported"));
            out.taps_supported = b;
        }
        if (a.contains("faults")) {
            if (!a["faults"].is_object()) return Err("audio.faults: expected an object");
            for (const auto& [op, code] : a["faults"].items()) {
                VANTLE_ASSIGN_OR_RETURN(OSStatus st, status_of(code, "audio.faults." + op));
                out.faults[op] = st;
            }
        }
        if (a.contains("permission")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(a["permission"], "audio.permission"));
            out.permission = p;
        }
        if (a.contains("answer")) {
            VANTLE_ASSIGN_OR_RETURN(std::string ans, text_of(a["answer"], "audio.answer"));
            if (ans != "grant" && ans != "deny" && ans != "none")
                return Err("audio.answer: expected grant, deny or none");
            out.answer = ans;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------
// The machine's state.

struct SimAudio::Core : std::enable_shared_from_this<SimAudio::Core> {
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
        while (calls.size() > kCallLogMax) calls.pop_front();
        hang_cv.wait(lk, [&] { return closing || hangs.find(op) == hangs.end(); });
        auto it = faults.find(op);
        return it == faults.end() ? kAudioNoError : it->second;
    }

    Error layer_error(std::string_view op, OSStatus status) const {
        return Err(fmt::format("{} failed with status {}", op, status));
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

    // ---- Deliveries --------------------------------------------------------------------

    void schedule_cycle(AudioObjectID device, IOProcID id, std::shared_ptr<Proc> proc, std::uint64_t gen,
                        std::uint32_t rate, MonoTime due) {
        std::weak_ptr<Core> wc = weak_from_this();
        std::weak_ptr<Proc> wp = proc;
        clock->schedule(due, [wc, wp, device, id, gen, rate]() -> LatchRef {
            auto core = wc.lock();
            auto p = wp.lock();
            if (!core || !p) return nullptr;
            return core->fire_cycle(device, id, p, gen, rate);
        });
    }

    LatchRef fire_cycle(AudioObjectID device, IOProcID id, const std::shared_ptr<Proc>& p, std::uint64_t gen,
                        std::uint32_t rate) {
        std::vector<std::vector<std::uint8_t>> buffers;
        std::vector<std::uint32_t> channels_of;
        std::shared_ptr<SimQueue> queue;
        AudioTimeStamp captured;
        {
            std::lock_guard lk(mu);
            if (closing || !p->running || p->generation != gen) return nullptr;
            auto a = aggregates.find(device);
            if (a == aggregates.end()) return nullptr;
            const std::uint32_t frames = block_frames(rate);
            const std::uint64_t first = p->blocks * frames;
            ++p->blocks;
            schedule_cycle(device, id, p, gen, rate, block_due(p->origin, p->blocks + 1, frames, rate));
            if (tap_stalled(a->second) || a->second.taps.empty()) return nullptr;
            auto t = taps.find(a->second.taps.front());
            if (t == taps.end() || t->second.layout == "aac") return nullptr;
            std::vector<Voice> voices;
            for (AudioObjectID tap_id : a->second.taps) {
                auto tt = taps.find(tap_id);
                if (tt == taps.end()) continue;
                auto v = voices_of(tt->second.description);
                voices.insert(voices.end(), v.begin(), v.end());
            }
            const auto values = mix(voices, first, frames, rate, p->origin);
            const auto& layout = t->second.layout;
            const std::uint32_t ch = t->second.format.channels_per_frame;
            const SampleFormat sf = layout == "i16"   ? SampleFormat::I16
                                    : layout == "i32" ? SampleFormat::I32
                                                      : SampleFormat::F32;
            const std::size_t sb = sample_bytes(sf);
            if (layout == "f32_planar") {
                for (std::uint32_t c = 0; c < ch; ++c) {
                    std::vector<std::uint8_t> b(frames * sb);
                    for (std::uint32_t i = 0; i < frames; ++i) store_sample(sf, values[i], b.data() + i * sb);
                    buffers.push_back(std::move(b));
                    channels_of.push_back(1);
                }
            } else {
                std::vector<std::uint8_t> b(static_cast<std::size_t>(frames) * ch * sb);
                for (std::uint32_t i = 0; i < frames; ++i)
                    for (std::uint32_t c = 0; c < ch; ++c)
                        store_sample(sf, values[i], b.data() + (static_cast<std::size_t>(i) * ch + c) * sb);
                buffers.push_back(std::move(b));
                channels_of.push_back(ch);
            }
            ++tap_cycles;
            queue = a->second.serial.queue;
            captured.host_time = sample_time(p->origin, first, rate);
        }
        std::weak_ptr<Core> wc = weak_from_this();
        return queue->post([wc, p, gen, captured, buffers = std::move(buffers), channels_of = std::move(channels_of)] {
            auto core = wc.lock();
            if (!core) return;
            DeviceIOProc fn;
            {
                std::lock_guard lk(core->mu);
                if (!p->running || p->generation != gen) return;
                fn = p->proc;
            }
            std::vector<AudioBuffer> list;
            for (std::size_t i = 0; i < buffers.size(); ++i)
                list.push_back(AudioBuffer{channels_of[i], static_cast<std::uint32_t>(buffers[i].size()),
                                           buffers[i].data()});
            const AudioBufferList input{std::span<const AudioBuffer>(list)};
            fn(&input, captured);
        });
    }

    void schedule_block(const std::shared_ptr<Stream>& s, MonoTime due) {
        std::weak_ptr<Core> wc = weak_from_this();
        std::weak_ptr<Stream> ws = s;
        clock->schedule(due, [wc, ws]() -> LatchRef {
            auto core = wc.lock();
            auto st = ws.lock();
            if (!core || !st) return nullptr;
            return core->fire_block(st);
        });
    }

    LatchRef fire_block(const std::shared_ptr<Stream>& s) {
        std::vector<std::uint8_t> bytes;
        std::size_t samples = 0;
        AudioTimeStamp captured;
        {
            std::lock_guard lk(mu);
            if (closing || s->dropped || s->gone || !s->playing) return nullptr;
            const std::uint32_t rate = s->config.sample_rate;
            const std::uint32_t frames = block_frames(rate);
            const std::uint64_t first = s->blocks * frames;
            ++s->blocks;
            schedule_block(s, block_due(s->origin, s->blocks + 1, frames, rate));
            Mic* m = mic_by_id(s->device);
            if (!m || m->stalled) return nullptr;
            auto values = mix({Voice{m->spec.tone_hz, {}}}, first, frames, rate, s->origin);
            // The tones are mixed at the common amplitude; a microphone may be quieter or louder.
            const double scale = m->spec.level / kAmplitude;
            for (double& v : values) v *= scale;
            const std::uint16_t ch = std::max<std::uint16_t>(s->config.channels, 1);
            const std::size_t sb = sample_bytes(s->config.format);
            samples = static_cast<std::size_t>(frames) * ch;
            bytes.resize(samples * sb);
            for (std::uint32_t i = 0; i < frames; ++i)
                for (std::uint16_t c = 0; c < ch; ++c)
                    store_sample(s->config.format, values[i],
                                 bytes.data() + (static_cast<std::size_t>(i) * ch + c) * sb);
            ++mic_blocks;
            captured.host_time = sample_time(s->origin, first, rate);
        }
        std::weak_ptr<Core> wc = weak_from_this();
        return s->serial.queue->post([wc, s, captured, bytes = std::move(bytes), samples] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk(core->mu);
                if (s->dropped || s->gone) return;
            }
            s->data(InputData{s->config.format, bytes.data(), samples, captured});
        });
    }

    void schedule_out_block(const std::shared_ptr<OutStream>& s, MonoTime due) {
        std::weak_ptr<Core> wc = weak_from_this();
        std::weak_ptr<OutStream> ws = s;
        clock->schedule(due, [wc, ws]() -> LatchRef {
            auto core = wc.lock();
            auto st = ws.lock();
            if (!core || !st) return nullptr;
            return core->fire_out_block(st);
        });
    }

    // Asks the stream for its next 10 ms and keeps what it played in the device's record.
    LatchRef fire_out_block(const std::shared_ptr<OutStream>& s) {
        std::size_t samples = 0;
        {
            std::lock_guard lk(mu);
            if (closing || s->dropped || s->failed || !s->playing) return nullptr;
            const std::uint32_t rate = s->config.sample_rate;
            const std::uint32_t frames = block_frames(rate);
            ++s->blocks;
            schedule_out_block(s, block_due(s->origin, s->blocks + 1, frames, rate));
            samples = static_cast<std::size_t>(frames) * std::max<std::uint16_t>(s->config.channels, 1);
        }
        std::weak_ptr<Core> wc = weak_from_this();
        return s->serial.queue->post([wc, s, samples] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk(core->mu);
                if (s->dropped || s->failed) return;
            }
            const std::size_t sb = sample_bytes(s->config.format);
            std::vector<std::uint8_t> bytes(samples * sb);
            OutputData out{s->config.format, bytes.data(), samples};
            s->data(out);
            // Silence is all zero bytes, or the middle value of unsigned 16-bit samples.
            bool silent = true;
            for (std::size_t i = 0; i < samples && silent; ++i) {
                if (s->config.format == SampleFormat::U16) {
                    std::uint16_t v;
                    std::memcpy(&v, bytes.data() + i * 2, 2);
                    silent = v == 32767 || v == 32768;
                } else {
                    for (std::size_t b = 0; b < sb; ++b) silent = silent && bytes[i * sb + b] == 0;
                }
            }
            if (silent) return;
            std::lock_guard lk(core->mu);
            Output* o = core->output_by_id(s->device);
            if (!o || o->record.size() + bytes.size() > kRecordMaxBytes) return;
            o->record.insert(o->record.end(), bytes.begin(), bytes.end());
        });
    }
};

namespace {

class SimInputStream final : public InputStream {
public:
    SimInputStream(std::weak_ptr<SimAudio::Core> core, std::shared_ptr<SimAudio::Core::Stream> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    ~SimInputStream() override {
        if (auto core = core_.lock()) {
            std::unique_lock lk(core->mu);
            (void)core->enter(lk, "drop_input_stream", Json{{"stream", s_->id}});
            s_->dropped = true;
            s_->playing = false;
        }
        s_->serial.drain();
    }
    Status play() override {
        auto core = core_.lock();
        if (!core) return Err("the machine is gone");
        std::unique_lock lk(core->mu);
        if (OSStatus st = core->enter(lk, "play", Json{{"stream", s_->id}}); st != kAudioNoError)
            return core->layer_error("play", st);
        if (s_->gone) return Err(SimAudio::kDeviceGone);
        if (s_->playing) return Ok();
        s_->playing = true;
        s_->origin = core->clock->now();
        s_->blocks = 0;
        const std::uint32_t frames = block_frames(s_->config.sample_rate);
        core->schedule_block(s_, block_due(s_->origin, 1, frames, s_->config.sample_rate));
        return Ok();
    }

private:
    std::weak_ptr<SimAudio::Core> core_;
    std::shared_ptr<SimAudio::Core::Stream> s_;
};

class SimOutputStream final : public OutputStream {
public:
    SimOutputStream(std::weak_ptr<SimAudio::Core> core, std::shared_ptr<SimAudio::Core::OutStream> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    ~SimOutputStream() override {
        if (auto core = core_.lock()) {
            std::unique_lock lk(core->mu);
            (void)core->enter(lk, "drop_output_stream", Json{{"stream", s_->id}});
            s_->dropped = true;
            s_->playing = false;
        }
        s_->serial.drain();
    }
    Status play() override {
        auto core = core_.lock();
        if (!core) return Err("the machine is gone");
        std::unique_lock lk(core->mu);
        if (OSStatus st = core->enter(lk, "output_play", Json{{"stream", s_->id}}); st != kAudioNoError)
            return core->layer_error("output_play", st);
        if (!core->output_by_id(s_->device)) return Err(SimAudio::kDeviceGone);
        if (s_->playing) return Ok();
        s_->playing = true;
        s_->origin = core->clock->now();
        s_->blocks = 0;
        const std::uint32_t frames = block_frames(s_->config.sample_rate);
        core->schedule_out_block(s_, block_due(s_->origin, 1, frames, s_->config.sample_rate));
        return Ok();
    }

private:
    std::weak_ptr<SimAudio::Core> core_;
    std::shared_ptr<SimAudio::Core::OutStream> s_;
};

}  // namespace

// ---------------------------------------------------------------------------------

std::shared_ptr<SimAudio> SimAudio::create(std::shared_ptr<ProcessTable> processes, std::shared_ptr<SystemInfo> system,
                                           std::shared_ptr<SimClock> clock) {
    auto core = std::make_shared<Core>();
    core->processes = std::move(processes);
    core->system = std::move(system);
    core->clock = std::move(clock);
    core->notify_queue = std::make_shared<SimQueue>("sim.coreaudio.notify");
    // Every machine starts with its speakers as the default output.
    core->outputs.push_back(Core::Output{OutputSpec{}, kOutputDevice, {}});
    core->default_out = kOutputDevice;
    return std::shared_ptr<SimAudio>(new SimAudio(core));
}

SimAudio::SimAudio(std::shared_ptr<Core> core) : core_(std::move(core)) {}

SimAudio::~SimAudio() {
    {
        std::lock_guard lk(core_->mu);
        core_->closing = true;
    }
    core_->hang_cv.notify_all();
}

void SimAudio::add_defaults() {
    add_microphone(MicSpec{});
    ToneSpec desktop;
    desktop.tone_hz = 330.0;
    set_desktop_tone(desktop);
}

void SimAudio::add_process_tone(ToneSpec spec) {
    std::lock_guard lk(core_->mu);
    const auto now = core_->clock->now();
    for (const auto& [at, ms] : spec.holes) {
        Core::Hole h;
        h.process = spec.process;
        h.pid = spec.pid;
        h.from = now + std::chrono::milliseconds(at);
        h.to = h.from + std::chrono::milliseconds(ms);
        core_->holes.push_back(std::move(h));
    }
    core_->tones.push_back(std::move(spec));
    core_->heard_at.reset();
}

void SimAudio::clear_process_tones() {
    std::lock_guard lk(core_->mu);
    core_->tones.clear();
    core_->heard_at.reset();
}

void SimAudio::set_desktop_tone(std::optional<ToneSpec> spec) {
    std::lock_guard lk(core_->mu);
    core_->desktop = std::move(spec);
}

AudioObjectID SimAudio::add_microphone(MicSpec spec) {
    const auto now = core_->clock->now();
    std::weak_ptr<SimAudio> self = weak_from_this();
    for (const auto& [at, plug] : {std::pair{spec.unplug_at_ms, false}, std::pair{spec.replug_at_ms, true}}) {
        if (!at) continue;
        const bool back = plug;
        core_->clock->schedule(now + std::chrono::milliseconds(*at), [self, name = spec.name, back]() -> LatchRef {
            if (auto a = self.lock()) back ? (void)a->plug_microphone(name) : (void)a->unplug_microphone(name);
            return nullptr;
        });
    }
    std::lock_guard lk(core_->mu);
    const AudioObjectID before = core_->default_input();
    const AudioObjectID id = core_->next_object++;
    core_->mics.push_back(Core::Mic{std::move(spec), id, false});
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return id;
}

void SimAudio::clear_microphones() {
    std::vector<std::string> names;
    {
        std::lock_guard lk(core_->mu);
        for (const auto& m : core_->mics) names.push_back(m.spec.name);
    }
    for (const auto& n : names) unplug_microphone(n);
    std::lock_guard lk(core_->mu);
    core_->mics.clear();
}

bool SimAudio::unplug_microphone(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    if (!m->spec.plugged) return true;
    const AudioObjectID before = core_->default_input();
    m->spec.plugged = false;
    // Its streams end: the layer reports the lost device to each of them.
    for (auto& [id, w] : core_->streams) {
        auto s = w.lock();
        if (!s || s->device != m->id || s->gone || s->dropped) continue;
        s->gone = true;
        s->playing = false;
        s->serial.queue->post([wc = std::weak_ptr<Core>(core_), s] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk2(core->mu);
                if (s->dropped) return;
            }
            s->error(kDeviceGone);
        });
    }
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return true;
}

bool SimAudio::plug_microphone(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    if (m->spec.plugged) return true;
    const AudioObjectID before = core_->default_input();
    m->spec.plugged = true;
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_input() != before) changed.push_back(kAudioHardwarePropertyDefaultInputDevice);
    core_->notify(changed);
    return true;
}

bool SimAudio::stall_microphone(const std::string& name, bool stalled) {
    std::lock_guard lk(core_->mu);
    Core::Mic* m = core_->mic_by_name(name);
    if (!m) return false;
    m->stalled = stalled;
    return true;
}

void SimAudio::add_hole(const std::string& process, std::optional<std::uint32_t> pid,
                        std::chrono::milliseconds length) {
    std::lock_guard lk(core_->mu);
    Core::Hole h;
    if (pid)
        h.pid = pid;
    else
        h.process = process;
    h.from = core_->clock->now();
    h.to = h.from + length;
    core_->holes.push_back(std::move(h));
}

void SimAudio::stall_taps(std::optional<std::string> tap_name, bool stalled) {
    std::lock_guard lk(core_->mu);
    if (!tap_name) {
        core_->all_taps_stalled = stalled;
        if (!stalled) core_->stalled_tap_names.clear();
        return;
    }
    if (stalled)
        core_->stalled_tap_names.insert(*tap_name);
    else
        core_->stalled_tap_names.erase(*tap_name);
}

void SimAudio::set_fault(const std::string& op, OSStatus status) {
    std::lock_guard lk(core_->mu);
    if (status == kAudioNoError)
        core_->faults.erase(op);
    else
        core_->faults[op] = status;
}

void SimAudio::set_hang(const std::string& op, bool hangs) {
    {
        std::lock_guard lk(core_->mu);
        if (hangs)
            core_->hangs.insert(op);
        else
            core_->hangs.erase(op);
    }
    core_->hang_cv.notify_all();
}

void SimAudio::set_taps_supported(bool supported) {
    std::lock_guard lk(core_->mu);
    core_->support = TapSupport{supported, supported, supported};
}

void SimAudio::set_permission(std::uint64_t status) {
    std::lock_guard lk(core_->mu);
    core_->permission = status;
}

void SimAudio::set_permission_answer(std::string answer) {
    std::lock_guard lk(core_->mu);
    core_->answer = std::move(answer);
}

void SimAudio::change_default_output() {
    std::lock_guard lk(core_->mu);
    core_->notify({kAudioHardwarePropertyDefaultOutputDevice});
}

AudioObjectID SimAudio::add_output(OutputSpec spec) {
    std::lock_guard lk(core_->mu);
    if (Core::Output* o = core_->output_by_name(spec.name)) {
        o->spec = std::move(spec);
        return o->id;
    }
    // The first output keeps the speakers' id, the clock of the aggregate devices.
    const AudioObjectID id = core_->output_by_id(kOutputDevice) ? core_->next_object++ : kOutputDevice;
    core_->outputs.push_back(Core::Output{std::move(spec), id, {}});
    std::vector<std::uint32_t> changed{kAudioHardwarePropertyDevices};
    if (core_->default_out == kAudioObjectUnknown) {
        core_->default_out = id;
        changed.push_back(kAudioHardwarePropertyDefaultOutputDevice);
    }
    core_->notify(changed);
    return id;
}

void SimAudio::clear_outputs() {
    std::lock_guard lk(core_->mu);
    core_->outputs.clear();
    core_->default_out = kAudioObjectUnknown;
    core_->notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultOutputDevice});
}

bool SimAudio::set_default_output(const std::string& name) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return false;
    core_->default_out = o->id;
    core_->notify({kAudioHardwarePropertyDefaultOutputDevice});
    return true;
}

std::optional<SimAudio::OutputRecord> SimAudio::output_record(const std::string& name, bool clear) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return std::nullopt;
    OutputRecord r{o->spec, o->record};
    if (clear) o->record.clear();
    return r;
}

bool SimAudio::fail_output_streams(const std::string& name, const std::string& error) {
    std::lock_guard lk(core_->mu);
    Core::Output* o = core_->output_by_name(name);
    if (!o) return false;
    for (auto& [id, w] : core_->out_streams) {
        auto s = w.lock();
        if (!s || s->device != o->id || s->dropped || s->failed) continue;
        s->failed = true;
        s->playing = false;
        s->serial.queue->post([wc = std::weak_ptr<Core>(core_), s, error] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk2(core->mu);
                if (s->dropped) return;
            }
            s->error(error);
        });
    }
    return true;
}

SimAudio::Stats SimAudio::stats() const {
    std::lock_guard lk(core_->mu);
    Stats s;
    s.taps = core_->taps.size();
    s.aggregate_devices = core_->aggregates.size();
    for (const auto& [id, a] : core_->aggregates)
        for (const auto& [pid, p] : a.procs) s.running_io_procs += p->running ? 1 : 0;
    for (const auto& [id, w] : core_->streams)
        if (auto st = w.lock(); st && st->playing && !st->dropped && !st->gone) ++s.input_streams;
    s.listeners = core_->listeners.size();
    s.tap_cycles = core_->tap_cycles;
    s.mic_blocks = core_->mic_blocks;
    return s;
}

std::vector<json::Json> SimAudio::call_log() const {
    std::lock_guard lk(core_->mu);
    return {core_->calls.begin(), core_->calls.end()};
}

std::vector<TapDescription> SimAudio::taps() const {
    std::lock_guard lk(core_->mu);
    std::vector<TapDescription> out;
    for (const auto& [id, t] : core_->taps) out.push_back(t.description);
    return out;
}

void SimAudio::apply(AudioScenario s) {
    if (s.microphones) {
        clear_microphones();
        for (auto& m : *s.microphones) add_microphone(std::move(m));
    }
    for (auto& t : s.process_tones) add_process_tone(std::move(t));
    if (s.desktop) set_desktop_tone(*s.desktop);
    if (s.taps_supported) set_taps_supported(*s.taps_supported);
    for (const auto& [op, st] : s.faults) set_fault(op, st);
    if (s.permission) set_permission(*s.permission);
    if (s.answer) set_permission_answer(*s.answer);
    if (s.outputs) {
        clear_outputs();
        for (auto& o : *s.outputs) add_output(std::move(o));
        if (s.default_output) set_default_output(*s.default_output);
    }
}

Result<json::Json> SimAudio::control(const std::string& op, const json::Json& req) {
    auto name_of = [&](const char* key) -> Result<std::string> {
        if (!req.contains(key)) return Err(fmt::format("needs `{}`", key));
        return text_of(req[key], key);
    };
    auto on_of = [&]() -> Result<bool> {
        if (!req.contains("on")) return true;
        return flag_of(req["on"], "on");
    };
    if (op == "audio.unplug" || op == "audio.plug") {
        // Without a name: the first microphone.
        std::string name;
        if (req.contains("name")) {
            VANTLE_ASSIGN_OR_RETURN(name, name_of("name"));
        } else {
            std::lock_guard lk(core_->mu);
            if (core_->mics.empty()) return Err("the machine has no microphone");
            name = core_->mics.front().spec.name;
        }
        const bool found = op == "audio.unplug" ? unplug_microphone(name) : plug_microphone(name);
        if (!found) return Err("no microphone `" + name + "`");
        return Json::object();
    }
    if (op == "audio.mic") {
        VANTLE_ASSIGN_OR_RETURN(MicSpec m, mic_spec_from_json(req));
        return Json{{"device", add_microphone(std::move(m))}};
    }
    if (op == "audio.mic_stall") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        VANTLE_ASSIGN_OR_RETURN(bool on, on_of());
        if (!stall_microphone(name, on)) return Err("no microphone `" + name + "`");
        return Json::object();
    }
    if (op == "audio.process") {
        VANTLE_ASSIGN_OR_RETURN(ToneSpec t, tone_spec_from_json(req, true));
        add_process_tone(std::move(t));
        return Json::object();
    }
    if (op == "audio.desktop") {
        if (req.contains("none")) {
            set_desktop_tone(std::nullopt);
            return Json::object();
        }
        VANTLE_ASSIGN_OR_RETURN(ToneSpec t, tone_spec_from_json(req, false));
        if (t.process || t.pid) return Err("the desktop tone belongs to no process");
        set_desktop_tone(std::move(t));
        return Json::object();
    }
    if (op == "audio.hole") {
        std::optional<std::uint32_t> pid;
        std::string process;
        if (req.contains("pid")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t p, whole(req["pid"], "pid"));
            pid = p;
        } else {
            VANTLE_ASSIGN_OR_RETURN(process, name_of("process"));
        }
        std::uint32_t ms = 2000;
        if (req.contains("ms")) { VANTLE_ASSIGN_OR_RETURN(ms, whole(req["ms"], "ms")); }
        add_hole(process, pid, std::chrono::milliseconds(ms));
        return Json::object();
    }
    if (op == "audio.stall") {
        std::optional<std::string> tap;
        if (req.contains("tap")) {
            VANTLE_ASSIGN_OR_RETURN(std::string t, text_of(req["tap"], "tap"));
            tap = t;
        }
        VANTLE_ASSIGN_OR_RETURN(bool on, on_of());
        stall_taps(tap, on);
        return Json::object();
    }
    if (op == "audio.fail") {
        VANTLE_ASSIGN_OR_RETURN(std::string call, name_of("op_name"));
        if (req.contains("hang")) {
            VANTLE_ASSIGN_OR_RETURN(bool h, flag_of(req["hang"], "hang"));
            set_hang(call, h);
        }
        if (req.contains("status")) {
            VANTLE_ASSIGN_OR_RETURN(OSStatus st, status_of(req["status"], "status"));
            set_fault(call, st);
        }
        return Json::object();
    }
    if (op == "audio.taps_supported") {
        if (!req.contains("supported")) return Err("needs `supported`");
        VANTLE_ASSIGN_OR_RETURN(bool b, flag_of(req["supported"], "supported"));
        set_taps_supported(b);
        return Json::object();
    }
    if (op == "audio.permission") {
        if (req.contains("status")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint32_t st, whole(req["status"], "status"));
            set_permission(st);
        }
        if (req.contains("answer")) {
            VANTLE_ASSIGN_OR_RETURN(std::string a, text_of(req["answer"], "answer"));
            if (a != "grant" && a != "deny" && a != "none") return Err("answer: expected grant, deny or none");
            set_permission_answer(a);
        }
        return Json::object();
    }
    if (op == "audio.output_changed") {
        if (!req.contains("name")) {
            change_default_output();
            return Json::object();
        }
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        if (!set_default_output(name)) return Err("no output `" + name + "`");
        return Json::object();
    }
    if (op == "audio.output") {
        VANTLE_ASSIGN_OR_RETURN(OutputSpec o, output_spec_from_json(req));
        bool make_default = false;
        if (req.contains("default")) { VANTLE_ASSIGN_OR_RETURN(make_default, flag_of(req["default"], "default")); }
        const std::string name = o.name;
        const AudioObjectID id = add_output(std::move(o));
        if (make_default) set_default_output(name);
        return Json{{"device", id}};
    }
    if (op == "audio.output_record") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        bool clear = false;
        if (req.contains("clear")) { VANTLE_ASSIGN_OR_RETURN(clear, flag_of(req["clear"], "clear")); }
        auto r = output_record(name, clear);
        if (!r) return Err("no output `" + name + "`");
        const std::size_t sb = sample_bytes(r->spec.format);
        const std::string bytes(r->bytes.begin(), r->bytes.end());
        return Json{{"name", r->spec.name},
                    {"rate", r->spec.rate},
                    {"channels", r->spec.channels},
                    {"format", std::string(sample_format_name(r->spec.format))},
                    {"samples", r->bytes.size() / sb},
                    {"data_base64", text::base64_encode(bytes)}};
    }
    if (op == "audio.output_error") {
        VANTLE_ASSIGN_OR_RETURN(std::string name, name_of("name"));
        std::string error = "the device stopped";
        if (req.contains("error")) { VANTLE_ASSIGN_OR_RETURN(error, text_of(req["error"], "error")); }
        if (!fail_output_streams(name, error)) return Err("no output `" + name + "`");
        return Json::object();
    }
    if (op == "audio.stats") {
        const Stats s = stats();
        Json taps_j = Json::array();
        for (const auto& t : taps())
            taps_j.push_back(Json{{"name", t.name},
                                  {"global", t.kind == TapKind::GlobalExcludingProcesses},
                                  {"processes", t.processes}});
        return Json{{"taps", taps_j},
                    {"aggregate_devices", s.aggregate_devices},
                    {"running_io_procs", s.running_io_procs},
                    {"input_streams", s.input_streams},
                    {"listeners", s.listeners},
                    {"tap_cycles", s.tap_cycles},
                    {"mic_blocks", s.mic_blocks},
                    {"calls", call_log()}};
    }
    return Err("unknown op `" + op + "`");
}

// ---------------------------------------------------------------------------------
// AudioHardware.

TapSupport SimAudio::tap_support() const {
    std::lock_guard lk(core_->mu);
    return core_->support;
}

OSStatus SimAudio::process_object_list_size(std::uint32_t& bytes) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_object_list_size"); st != kAudioNoError) return st;
    bytes = static_cast<std::uint32_t>(core_->playing().size() * sizeof(AudioObjectID));
    return kAudioNoError;
}

OSStatus SimAudio::process_object_list(std::vector<AudioObjectID>& objects) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_object_list"); st != kAudioNoError) return st;
    objects.clear();
    for (const auto& [pid, specs] : core_->playing()) objects.push_back(core_->object_for(pid));
    std::sort(objects.begin(), objects.end());
    return kAudioNoError;
}

OSStatus SimAudio::process_pid(AudioObjectID process, std::int32_t& pid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "process_pid", Json{{"object", process}}); st != kAudioNoError) return st;
    auto it = core_->pid_of_object.find(process);
    if (it == core_->pid_of_object.end()) return kAudioHardwareBadObjectError;
    pid = static_cast<std::int32_t>(it->second);
    return kAudioNoError;
}

std::optional<TapDescription> SimAudio::new_tap_description(TapKind kind, std::vector<AudioObjectID> processes) {
    std::unique_lock lk(core_->mu);
    if (core_->enter(lk, "new_tap_description") != kAudioNoError || !core_->support.description_class)
        return std::nullopt;
    TapDescription d;
    d.kind = kind;
    d.processes = std::move(processes);
    return d;
}

OSStatus SimAudio::create_process_tap(const TapDescription& description, AudioObjectID& tap) {
    std::unique_lock lk(core_->mu);
    Json detail{{"name", description.name},
                {"global", description.kind == TapKind::GlobalExcludingProcesses},
                {"processes", description.processes},
                {"private", description.is_private},
                {"mute_behavior", description.mute_behavior}};
    if (OSStatus st = core_->enter(lk, "create_process_tap", std::move(detail)); st != kAudioNoError) return st;
    if (!core_->support.create_function) return kAudioHardwareIllegalOperationError;
    const auto source = core_->format_source(description);
    const std::uint32_t rate = source ? source->rate : kOutputRate;
    const std::uint16_t ch = source ? source->channels : kOutputChannels;
    const std::string layout = source ? source->layout : "f32";
    tap = core_->next_object++;
    core_->taps[tap] = Core::Tap{description, fmt::format("sim-tap-{}", tap), tap_asbd(rate, ch, layout), layout};
    return kAudioNoError;
}

OSStatus SimAudio::destroy_process_tap(AudioObjectID tap) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "destroy_process_tap", Json{{"tap", tap}}); st != kAudioNoError) return st;
    return core_->taps.erase(tap) ? kAudioNoError : kAudioHardwareBadObjectError;
}

OSStatus SimAudio::set_tap_description(AudioObjectID tap, const TapDescription& description) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "set_tap_description", Json{{"tap", tap}, {"processes", description.processes}});
        st != kAudioNoError)
        return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    it->second.description = description;
    return kAudioNoError;
}

OSStatus SimAudio::tap_uid(AudioObjectID tap, std::optional<std::string>& uid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "tap_uid", Json{{"tap", tap}}); st != kAudioNoError) return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    uid = it->second.uid;
    return kAudioNoError;
}

OSStatus SimAudio::tap_format(AudioObjectID tap, StreamBasicDescription& format) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "tap_format", Json{{"tap", tap}}); st != kAudioNoError) return st;
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    format = it->second.format;
    return kAudioNoError;
}

OSStatus SimAudio::default_output_device(AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output_device"); st != kAudioNoError) return st;
    // The fault "no_default_output" (any status) leaves the machine without one.
    device = core_->faults.count("no_default_output") ? kAudioObjectUnknown : core_->default_out;
    return kAudioNoError;
}

OSStatus SimAudio::default_input_device(AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_input_device"); st != kAudioNoError) return st;
    device = core_->default_input();
    return kAudioNoError;
}

OSStatus SimAudio::device_uid(AudioObjectID device, std::optional<std::string>& uid) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_uid", Json{{"device", device}}); st != kAudioNoError) return st;
    if (device == kOutputDevice) {
        uid = kOutputUid;
        return kAudioNoError;
    }
    if (core_->output_by_id(device)) {
        uid = fmt::format("sim-output-{}", device);
        return kAudioNoError;
    }
    if (core_->mic_by_id(device)) {
        uid = fmt::format("sim-mic-{}", device);
        return kAudioNoError;
    }
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    uid = a->second.description.uid;
    return kAudioNoError;
}

OSStatus SimAudio::create_aggregate_device(const AggregateDeviceDescription& d, AudioObjectID& device) {
    std::unique_lock lk(core_->mu);
    Json taps_j = Json::array();
    for (const auto& t : d.taps) taps_j.push_back(Json{{"uid", t.uid}, {"drift", t.drift_compensation}});
    Json detail{{"name", d.name},       {"uid", d.uid},
                {"master", d.master_uid}, {"private", d.is_private},
                {"stacked", d.stacked},  {"tapautostart", d.tap_auto_start},
                {"subdevices", d.sub_device_uids}, {"taps", taps_j}};
    if (OSStatus st = core_->enter(lk, "create_aggregate_device", std::move(detail)); st != kAudioNoError) return st;
    Core::Aggregate a;
    a.description = d;
    for (const auto& entry : d.taps) {
        bool found = false;
        for (const auto& [id, t] : core_->taps) {
            if (t.uid != entry.uid) continue;
            a.taps.push_back(id);
            found = true;
        }
        if (!found) return kAudioHardwareBadObjectError;
    }
    device = core_->next_object++;
    a.serial = Serial::make(fmt::format("sim.coreaudio.io.{}", device));
    core_->aggregates.emplace(device, std::move(a));
    return kAudioNoError;
}

OSStatus SimAudio::destroy_aggregate_device(AudioObjectID device) {
    Serial serial;  // its thread ends here, outside the lock
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "destroy_aggregate_device", Json{{"device", device}}); st != kAudioNoError)
            return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        for (auto& [id, p] : a->second.procs) p->running = false;
        serial = a->second.serial;
        core_->aggregates.erase(a);
    }
    serial.drain();
    return kAudioNoError;
}

OSStatus SimAudio::create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "create_io_proc", Json{{"device", device}}); st != kAudioNoError) return st;
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    id = core_->next_proc++;
    auto p = std::make_shared<Core::Proc>();
    p->proc = std::move(proc);
    a->second.procs[id] = std::move(p);
    return kAudioNoError;
}

OSStatus SimAudio::destroy_io_proc(AudioObjectID device, IOProcID id) {
    Serial serial;
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "destroy_io_proc", Json{{"device", device}}); st != kAudioNoError) return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto p = a->second.procs.find(id);
        if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
        p->second->running = false;
        a->second.procs.erase(p);
        serial = a->second.serial;
    }
    // A cycle under way finishes before the procedure is gone.
    serial.drain();
    return kAudioNoError;
}

OSStatus SimAudio::device_start(AudioObjectID device, IOProcID id) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_start", Json{{"device", device}}); st != kAudioNoError) return st;
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto it = a->second.procs.find(id);
    if (it == a->second.procs.end()) return kAudioHardwareBadObjectError;
    auto p = it->second;
    if (p->running) return kAudioNoError;
    std::uint32_t rate = kOutputRate;
    if (!a->second.taps.empty())
        if (auto t = core_->taps.find(a->second.taps.front()); t != core_->taps.end())
            rate = static_cast<std::uint32_t>(t->second.format.sample_rate);
    p->running = true;
    ++p->generation;
    p->blocks = 0;
    p->origin = core_->clock->now();
    core_->schedule_cycle(device, id, p, p->generation, rate, block_due(p->origin, 1, block_frames(rate), rate));
    return kAudioNoError;
}

OSStatus SimAudio::device_stop(AudioObjectID device, IOProcID id) {
    Serial serial;
    {
        std::unique_lock lk(core_->mu);
        if (OSStatus st = core_->enter(lk, "device_stop", Json{{"device", device}}); st != kAudioNoError) return st;
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto it = a->second.procs.find(id);
        if (it == a->second.procs.end()) return kAudioHardwareBadObjectError;
        it->second->running = false;
        serial = a->second.serial;
    }
    serial.drain();
    return kAudioNoError;
}

OSStatus SimAudio::add_property_listener(std::uint32_t property, PropertyListener listener, ListenerToken& token) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "add_property_listener", Json{{"property", property}}); st != kAudioNoError)
        return st;
    token = core_->next_token++;
    core_->listeners[token] = Core::Listener{property, std::make_shared<PropertyListener>(std::move(listener))};
    return kAudioNoError;
}

OSStatus SimAudio::remove_property_listener(std::uint32_t property, ListenerToken token) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "remove_property_listener", Json{{"property", property}}); st != kAudioNoError)
        return st;
    auto it = core_->listeners.find(token);
    if (it == core_->listeners.end() || it->second.property != property) return kAudioHardwareBadObjectError;
    core_->listeners.erase(it);
    return kAudioNoError;
}

// ---------------------------------------------------------------------------------
// AudioDeviceLayer.

Result<std::vector<AudioObjectID>> SimAudio::devices() {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "devices"); st != kAudioNoError) return core_->layer_error("devices", st);
    std::vector<AudioObjectID> out;
    for (const auto& o : core_->outputs) out.push_back(o.id);
    for (const auto& m : core_->mics)
        if (m.spec.plugged) out.push_back(m.id);
    return out;
}

Result<std::string> SimAudio::device_name(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "device_name", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("device_name", st);
    if (Core::Output* o = core_->output_by_id(device)) return o->spec.name;
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    return m->spec.name;
}

Result<std::vector<InputConfigRange>> SimAudio::supported_input_configs(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "supported_input_configs", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("supported_input_configs", st);
    if (core_->output_by_id(device)) return std::vector<InputConfigRange>{};
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input) return std::vector<InputConfigRange>{};
    return std::vector<InputConfigRange>{{m->spec.channels, m->spec.rate, m->spec.rate, m->spec.format}};
}

Result<InputConfig> SimAudio::default_input_config(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_input_config", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("default_input_config", st);
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input) return Err("the device has no input");
    return InputConfig{m->spec.rate, m->spec.channels, m->spec.format};
}

Result<std::unique_ptr<InputStream>> SimAudio::build_input_stream(AudioObjectID device, const InputConfig& config,
                                                                  InputDataCallback data, StreamErrorCallback error,
                                                                  bool watch_alive) {
    std::unique_lock lk(core_->mu);
    Json detail{{"device", device},
                {"rate", config.sample_rate},
                {"channels", config.channels},
                {"format", std::string(sample_format_name(config.format))},
                {"watch_alive", watch_alive}};
    if (OSStatus st = core_->enter(lk, "build_input_stream", std::move(detail)); st != kAudioNoError)
        return core_->layer_error("build_input_stream", st);
    Core::Mic* m = core_->mic_by_id(device);
    if (!m || !m->spec.plugged) return Err(kDeviceGone);
    if (!m->spec.input || config.sample_rate != m->spec.rate || config.channels != m->spec.channels)
        return Err("the stream configuration is not supported");
    auto s = std::make_shared<Core::Stream>();
    s->id = core_->next_stream++;
    s->device = device;
    s->config = config;
    s->data = std::move(data);
    s->error = std::move(error);
    s->watch = watch_alive;
    s->serial = Serial::make(fmt::format("sim.audio.input.{}", s->id));
    core_->streams[s->id] = s;
    for (auto it = core_->streams.begin(); it != core_->streams.end();)
        it = it->second.expired() ? core_->streams.erase(it) : std::next(it);
    return std::unique_ptr<InputStream>(new SimInputStream(core_, s));
}

Result<std::optional<AudioObjectID>> SimAudio::default_output() {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output"); st != kAudioNoError)
        return core_->layer_error("default_output", st);
    if (core_->faults.count("no_default_output") || core_->default_out == kAudioObjectUnknown)
        return std::optional<AudioObjectID>{};
    return std::optional<AudioObjectID>(core_->default_out);
}

Result<OutputConfig> SimAudio::default_output_config(AudioObjectID device) {
    std::unique_lock lk(core_->mu);
    if (OSStatus st = core_->enter(lk, "default_output_config", Json{{"device", device}}); st != kAudioNoError)
        return core_->layer_error("default_output_config", st);
    Core::Output* o = core_->output_by_id(device);
    if (!o) return Err(kDeviceGone);
    return OutputConfig{o->spec.rate, o->spec.channels, o->spec.format};
}

Result<std::unique_ptr<OutputStream>> SimAudio::build_output_stream(AudioObjectID device, const OutputConfig& config,
                                                                    OutputDataCallback data,
                                                                    StreamErrorCallback error) {
    std::unique_lock lk(core_->mu);
    Json detail{{"device", device},
                {"rate", config.sample_rate},
                {"channels", config.channels},
                {"format", std::string(sample_format_name(config.format))}};
    if (OSStatus st = core_->enter(lk, "build_output_stream", std::move(detail)); st != kAudioNoError)
        return core_->layer_error("build_output_stream", st);
    Core::Output* o = core_->output_by_id(device);
    if (!o) return Err(kDeviceGone);
    if (config.sample_rate != o->spec.rate || config.channels != o->spec.channels || config.format != o->spec.format)
        return Err("the stream configuration is not supported");
    auto s = std::make_shared<Core::OutStream>();
    s->id = core_->next_stream++;
    s->device = device;
    s->config = config;
    s->data = std::move(data);
    s->error = std::move(error);
    s->serial = Serial::make(fmt::format("sim.audio.output.{}", s->id));
    core_->out_streams[s->id] = s;
    for (auto it = core_->out_streams.begin(); it != core_->out_streams.end();)
        it = it->second.expired() ? core_->out_streams.erase(it) : std::next(it);
    return std::unique_ptr<OutputStream>(new SimOutputStream(core_, s));
}

// ---------------------------------------------------------------------------------
// MediaAuthorization.

std::uint64_t SimAudio::authorization_status(MediaType type) {
    std::unique_lock lk(core_->mu);
    (void)core_->enter(lk, "authorization_status", Json{{"audio", type == MediaType::Audio}});
    // The camera's permission is not simulated here: always granted.
    return type == MediaType::Audio ? core_->permission : kAuthorizationAuthorized;
}

void SimAudio::request_access(MediaType type, std::function<void(bool granted)> completion) {
    std::unique_lock lk(core_->mu);
    (void)core_->enter(lk, "request_access", Json{{"audio", type == MediaType::Audio}});
    if (type != MediaType::Audio) {
        core_->notify_queue->post([completion] { completion(true); });
        return;
    }
    if (core_->permission == kAuthorizationNotDetermined) {
        if (core_->answer == "none") return;
        core_->permission = core_->answer == "grant" ? kAuthorizationAuthorized : kAuthorizationDenied;
    }
    const bool granted = core_->permission == kAuthorizationAuthorized;
    core_->notify_queue->post([completion, granted] { completion(granted); });
}

}  // namespace vantle::platform::sim
