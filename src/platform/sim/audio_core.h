// The simulated machine's sound state, shared by the files of SimAudio (only they
// include it): the tones, taps, microphones and outputs under one lock, and the
// deliveries each kind of device makes on the machine's clock.
#pragma once

#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/sim/audio.h"

namespace vantle::platform::sim {

namespace audio_detail {

using MonoTime = Clock::MonoTime;

// A serial queue and the thread it runs on.
struct Serial {
    std::shared_ptr<SimQueue> queue;
    std::thread::id thread;

    static Serial make(std::string label);
    // Waits until every task posted so far has run (nothing to wait for on its own thread).
    void drain() const;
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
std::uint32_t block_frames(std::uint32_t rate);
// The device's sample clock: when frame `n` of a stream that began at `origin` is
// captured (or played).
MonoTime sample_time(MonoTime origin, std::uint64_t n, std::uint32_t rate);
// A block is delivered once its last frame is in: block k (from 0) at the time of frame
// (k + 1) * frames.
MonoTime block_due(MonoTime origin, std::uint64_t block, std::uint32_t frames, std::uint32_t rate);
std::size_t sample_bytes(SampleFormat f);
// One value -1..1 written in `format` at `out`.
void store_sample(SampleFormat format, double x, std::uint8_t* out);
// `frames` mono values starting at frame `first` of a device running since `origin`.
std::vector<double> mix(const std::vector<Voice>& voices, std::uint64_t first, std::uint32_t frames,
                        std::uint32_t rate, MonoTime origin);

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

    // The output devices and the default one (kAudioObjectUnknown: none).
    struct Output {
        OutputSpec spec;
        AudioObjectID id = 0;
        std::vector<std::uint8_t> record;
    };
    std::vector<Output> outputs;
    AudioObjectID default_out = kAudioObjectUnknown;
    // A minute of 48 kHz stereo f32: a test reads records of a few seconds.
    static constexpr std::size_t kRecordMaxBytes = 60u * 48000u * 2u * 4u;

    // A stream of either kind: a microphone's input stream, whose blocks the machine
    // makes, or an output's stream, whose blocks its owner fills. Both run on the
    // machine's clock from `play`, end with an error when their device is lost (a
    // microphone unplugged, an output failed), and call their owner on a queue of their
    // own.
    enum class StreamKind { Input, Output };
    struct Stream {
        StreamKind kind = StreamKind::Input;
        std::uint64_t id = 0;
        AudioObjectID device = 0;
        std::uint32_t rate = 0;
        std::uint16_t channels = 0;
        SampleFormat format = SampleFormat::F32;
        InputDataCallback input_data;    // an input stream's
        OutputDataCallback output_data;  // an output stream's
        StreamErrorCallback error;
        bool playing = false;
        bool ended = false;    // its microphone went away, or its output failed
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

    std::deque<Json> calls;
    std::uint64_t tap_cycles = 0;
    std::uint64_t mic_blocks = 0;

    // ---- Helpers (mutex held unless said otherwise) ----------------------------------

    // Logs the call, waits out a hang, and gives the status the call answers.
    OSStatus enter(std::unique_lock<std::mutex>& lk, std::string_view op, Json detail = Json::object());
    Error layer_error(std::string_view op, OSStatus status) const;

    static bool matches(const std::optional<std::string>& name, const std::optional<std::uint32_t>& pid,
                        std::uint32_t p, const std::string& p_name);
    // The processes that play sound now: pid -> the tones they play (the daemon's own
    // process plays none, but has an object).
    std::map<std::uint32_t, std::vector<const ToneSpec*>> playing();
    AudioObjectID object_for(std::uint32_t pid);
    std::vector<std::pair<MonoTime, MonoTime>> holes_of(std::uint32_t pid, const std::string& name) const;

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
    const std::map<std::uint32_t, Player>& players();

    // The voices a tap hears now.
    std::vector<Voice> voices_of(const TapDescription& d);
    // The tone whose format a new tap takes.
    std::optional<ToneSpec> format_source(const TapDescription& d);

    Mic* mic_by_id(AudioObjectID id);
    Mic* mic_by_name(const std::string& name);
    Output* output_by_id(AudioObjectID id);
    Output* output_by_name(const std::string& name);
    AudioObjectID default_input() const;
    bool tap_stalled(const Aggregate& a) const;

    // Tells the listeners of these properties, on the notification thread.
    void notify(const std::vector<std::uint32_t>& properties);

    // ---- Streams -------------------------------------------------------------------
    // A new stream on `device`, with its id and queue, listed among the live streams;
    // the caller sets its data callback before it plays.
    std::shared_ptr<Stream> add_stream(StreamKind kind, AudioObjectID device, std::uint32_t rate,
                                       std::uint16_t channels, SampleFormat format, StreamErrorCallback error);
    // Ends the live streams of that kind on `device`: they play no more, and each owner
    // hears `why` on its stream's queue, unless it has dropped the stream by then.
    void end_streams(StreamKind kind, AudioObjectID device, const std::string& why);

    // ---- Deliveries (each with its kind of device: taps, microphones, outputs) ----------

    void schedule_cycle(AudioObjectID device, IOProcID id, std::shared_ptr<Proc> proc, std::uint64_t gen,
                        std::uint32_t rate, MonoTime due);
    LatchRef fire_cycle(AudioObjectID device, IOProcID id, const std::shared_ptr<Proc>& p, std::uint64_t gen,
                        std::uint32_t rate);
    // The stream's next block at `due` on the machine's clock, while both the machine
    // and the stream are there.
    void schedule_block(const std::shared_ptr<Stream>& s, MonoTime due);
    LatchRef fire_block(const std::shared_ptr<Stream>& s);
    // The block that `fire_block` counted (frames from `first`), by the stream's kind:
    // the microphone's sound handed to the owner, or the owner's sound kept in the
    // output's record. Called with `lk` held; they let it go before handing on.
    LatchRef capture_block(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Stream>& s, std::uint64_t first,
                           std::uint32_t frames);
    LatchRef play_block(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Stream>& s, std::uint32_t frames);
};

// The handles the daemon holds for a stream made by `Core::add_stream`: dropping one
// ends the stream, after which no callback runs.
std::unique_ptr<InputStream> sim_input_stream(const std::shared_ptr<SimAudio::Core>& core,
                                              std::shared_ptr<SimAudio::Core::Stream> s);
std::unique_ptr<OutputStream> sim_output_stream(const std::shared_ptr<SimAudio::Core>& core,
                                                std::shared_ptr<SimAudio::Core::Stream> s);

}  // namespace vantle::platform::sim
