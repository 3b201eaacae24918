// The private parts of PulseSound that its files share (only this folder includes it):
// the main loop's lock, the notification thread, sample formats and times, and the
// shared state (the model of the server and the connection to it).
#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse/pulse_sound.h"
#include "util/threads.h"

namespace vantle::platform::pulse {

using MonoTime = Clock::MonoTime;

// What a capture stream asks the server for at a time, and how often a tap hands its
// blocks on. Every fragment wakes the server and this loop and costs a handful of system
// calls on each side; at 10 ms the three capture streams of a recording (the game, the
// desktop, the microphone) cost a few per cent of a core while nothing else happens.
// The sound is placed by its capture time, so a longer fragment moves nothing in the
// recording; it only arrives later.
constexpr auto kFragment = std::chrono::milliseconds(50);
// A stream's stamps follow its frame count until the server's timing parts from it by
// more than this.
constexpr auto kStampTolerance = std::chrono::milliseconds(30);
constexpr auto kReconnectEvery = std::chrono::seconds(2);

constexpr pa_usec_t usec_of(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }
constexpr AudioObjectID kFirstObject = 0x10;

// The main loop's lock, taken unless the caller is the loop's own thread (a callback),
// which already holds it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop);
    ~LoopLock();
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
    // Whether the caller may wait on the loop (it is not the loop's thread).
    bool can_wait() const { return held_; }

private:
    pa_threaded_mainloop* loop_;
    bool held_;
};

// The layer's notification thread: stream errors, listeners and permission answers
// run here, one after another, never on the caller's thread or the loop's.
class Notifier {
public:
    Notifier();
    ~Notifier() { stop(); }
    void post(std::function<void()> fn);
    bool on_thread() const { return std::this_thread::get_id() == id_.load(); }
    void stop();

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::atomic<std::thread::id> id_{};
    Thread thread_;
};

std::optional<pa_sample_format_t> pulse_format_of(SampleFormat f);
std::optional<pa_sample_spec> pulse_spec_of(std::uint32_t rate, std::uint16_t channels, SampleFormat format);

// When the first frame of the fragment at a stream's read index was captured (for a
// monitor: when it is played), from the server's latency; none without timing yet.
std::optional<MonoTime> pulse_read_time(pa_stream* s, MonoTime now);

// What a capture stream's last timing report says: at the moment of the report, `at`,
// its frame `frame` (counted from the stream's start, as its reads count them) is heard,
// or captured. For a monitor, that is the frame the server had written less the sink's
// latency (what is still on its way to the speakers). Read from the report
// alone, not from libpulse's interpolation, which smooths over the stream's first
// second and lags behind a jump. None when the report cannot be used: its write index
// is not known, or its moment, which the server gives on the wall clock, lies in the
// future or long past (the wall clock was set meanwhile).
struct HeardAt {
    std::int64_t frame = 0;
    MonoTime at;
};
std::optional<HeardAt> pulse_heard_at(const pa_timing_info& ti, const pa_sample_spec& spec, MonoTime now,
                                      std::chrono::system_clock::time_point wall_now);

// Frames in a span of time and back, wide enough for streams open for years.
std::int64_t frames_in(std::chrono::nanoseconds d, std::uint32_t rate);
std::chrono::nanoseconds time_of_frames(std::int64_t frames, std::uint32_t rate);

// ---------------------------------------------------------------------------------
// The shared state: the model of the server (under `mu`), and the streams and taps
// (under the main loop's lock).

struct PulseSound::Core : std::enable_shared_from_this<PulseSound::Core> {
    PulseOptions opt;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* ctx = nullptr;  // under the loop lock
    Notifier notifier;
    bool shut = false;  // under the loop lock

    // ---- The model ----------------------------------------------------------------------
    mutable std::mutex mu;
    std::atomic<bool> ready{false};
    bool synced = false;
    int pending_lists = 0;
    std::optional<std::string> error;
    std::string server_name;
    std::optional<MonoTime> last_attempt;

    struct Sink {
        std::string name, description, monitor_source;
        pa_sample_spec spec{};
        AudioObjectID id = 0;
    };
    struct Source {
        std::string name, description;
        bool monitor = false;
        pa_sample_spec spec{};
        AudioObjectID id = 0;
    };
    struct Input {
        std::uint32_t sink = PA_INVALID_INDEX;
        std::optional<std::int32_t> pid;
        bool corked = false;  // paused by its client: its monitor sends nothing meanwhile
        // The stream's process and its ancestors, nearest first, read once when the
        // stream appears (a tap of a process hears what its descendants play, from their
        // first sound on); the walk stops below the daemon itself, whose programs are not
        // the daemon.
        std::vector<std::int32_t> lineage;
    };
    std::map<std::uint32_t, Sink> sinks;
    std::map<std::uint32_t, Source> sources;
    std::map<std::uint32_t, Input> inputs;
    std::string default_sink, default_source;
    std::map<std::string, AudioObjectID> device_ids;
    std::map<std::int32_t, AudioObjectID> pid_objects;
    std::map<AudioObjectID, std::int32_t> object_pids;
    AudioObjectID next_object = kFirstObject;

    struct Listener {
        std::uint32_t property = 0;
        std::shared_ptr<PropertyListener> fn;
    };
    std::map<ListenerToken, Listener> listeners;
    ListenerToken next_token = 1;

    // ---- Streams and taps (under the loop lock) -------------------------------------------
    struct RecState;
    struct PlayState;
    struct Engine;
    std::vector<std::weak_ptr<RecState>> recs;
    std::vector<std::weak_ptr<PlayState>> plays;

    struct Tap {
        TapDescription description;
        std::string uid;
    };
    std::map<AudioObjectID, Tap> taps;
    struct Aggregate {
        AggregateDeviceDescription description;
        std::vector<AudioObjectID> taps;
        std::map<IOProcID, std::shared_ptr<Engine>> procs;
    };
    std::map<AudioObjectID, Aggregate> aggregates;
    IOProcID next_proc = 1;
    // The engine of the procedure `id` on the aggregate `device`; null when either is
    // unknown (loop lock held).
    Engine* engine_of(AudioObjectID device, IOProcID id);

    // ---- Model helpers (mu held) ----------------------------------------------------------
    AudioObjectID id_for(const std::string& key);
    AudioObjectID object_for(std::int32_t pid);
    const Sink* sink_by_id(AudioObjectID id) const;
    const Source* source_by_id(AudioObjectID id) const;
    AudioObjectID default_sink_id() const;
    AudioObjectID default_source_id() const;

    // Tells the listeners of these properties, on the notification thread (mu not held).
    void notify(std::initializer_list<std::uint32_t> properties);

    // ---- Connection (loop lock held) ---------------------------------------------------------
    static void on_context_state(pa_context* c, void* u);
    static void on_subscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* u);
    // The first reading of the server (`*_list`, each ending with list_done) and the
    // readings that follow an event (`*_one`).
    static void on_server_list(pa_context* c, const pa_server_info* info, void* u);
    static void on_server_one(pa_context* c, const pa_server_info* info, void* u);
    static void on_sink_list(pa_context* c, const pa_sink_info* info, int eol, void* u);
    static void on_sink_one(pa_context* c, const pa_sink_info* info, int eol, void* u);
    static void on_source_list(pa_context* c, const pa_source_info* info, int eol, void* u);
    static void on_source_one(pa_context* c, const pa_source_info* info, int eol, void* u);
    static void on_input_list(pa_context* c, const pa_sink_input_info* info, int eol, void* u);
    static void on_input_one(pa_context* c, const pa_sink_input_info* info, int eol, void* u);
    void update_server(const pa_server_info& info, bool tell);
    void update_sink(const pa_sink_info& info, bool tell);
    void update_source(const pa_source_info& info, bool tell);
    void update_input(const pa_sink_input_info& info, bool tell);
    void list_done();

    // Waits on the loop (lock held, not on its thread) until `done` or the time-out.
    bool wait_for(const std::function<bool()>& done);

    // Makes a new context and waits until it is ready and the model is read (lock held,
    // not on the loop's thread).
    void connect_locked();
    void drop_context();

    // The server went away (or refused us): streams end, taps stop, listeners hear it.
    void lost_server(const std::string& why);

    // Connects again when the last attempt is old enough; never from the loop's thread.
    void ensure_connected();

    // ---- Taps (loop lock held) ---------------------------------------------------------------
    bool tap_hears(const std::vector<AudioObjectID>& tap_ids, const Input& in);
    void resync_engines();
    void shutdown();

    ~Core();
};

}  // namespace vantle::platform::pulse
