#include "platform/linux/pulse/pulse_sound.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/pulse/tap_mix.h"
#include "util/threads.h"

namespace vantle::platform::pulse {

namespace {

using MonoTime = Clock::MonoTime;

// What a capture stream asks the server for at a time, and how often a tap hands its
// blocks on. Every fragment wakes the server and this loop and costs a handful of system
// calls on each side; at 10 ms the three capture streams of a recording (the game, the
// desktop, the microphone) cost a few per cent of a core while nothing else happens.
// The sound is placed by its capture time, so a longer fragment moves nothing in the
// recording; it only arrives later.
constexpr auto kFragment = std::chrono::milliseconds(50);
// A tap hands a block on once its end is this far in the past: monitor streams deliver
// in fragments of kFragment behind the sink's own rendering, so their parts are in by then.
constexpr auto kTapDelay = std::chrono::milliseconds(250);
constexpr auto kTapTick = kFragment;
// How far past the open blocks a late stream is moved: fragments of a monitor come in
// bursts, more so on a busy machine.
constexpr std::int64_t kLateMargin = TapMix::kBlockFrames * 20;
// A playback stream that sent nothing for this long paused (corked, or starved).
constexpr auto kPauseAfter = std::chrono::milliseconds(100);
// A stream's stamps follow its frame count until the server's timing parts from it by
// more than this.
constexpr auto kStampTolerance = std::chrono::milliseconds(30);
constexpr auto kReconnectEvery = std::chrono::seconds(2);
// The chimes' stream plays silence while no chime sounds, so that a chime starts at once:
// it keeps kChimeLead queued ahead of the speakers (a chime is heard at most that late),
// asked for more kChimeRequest at a time. The server sets the speakers' own latency from
// these, (lead - 2 * request) / 2: 50 ms. Any less and the sink wakes, and hands every
// monitor of it a fragment, that much more often; a lead with no room over the requests
// pins the sink at its smallest latency and its monitors come in pieces of a few frames.
constexpr auto kChimeLead = std::chrono::milliseconds(150);
constexpr auto kChimeRequest = std::chrono::milliseconds(25);

constexpr pa_usec_t usec_of(std::chrono::microseconds d) { return static_cast<pa_usec_t>(d.count()); }
constexpr AudioObjectID kFirstObject = 0x10;

// The main loop's lock, taken unless the caller is the loop's own thread (a callback),
// which already holds it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
        if (held_) pa_threaded_mainloop_lock(loop_);
    }
    ~LoopLock() {
        if (held_) pa_threaded_mainloop_unlock(loop_);
    }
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
    Notifier() {
        auto t = spawn_named_thread("pulse-notify", [this] { run(); });
        if (t.ok()) thread_ = std::move(*t);
    }
    ~Notifier() { stop(); }
    void post(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            tasks_.push_back(std::move(fn));
        }
        cv_.notify_one();
    }
    bool on_thread() const { return std::this_thread::get_id() == id_.load(); }
    void stop() {
        {
            std::lock_guard lk(mu_);
            if (stopping_) return;
            stopping_ = true;
        }
        cv_.notify_one();
        if (thread_.joinable()) {
            if (on_thread())
                thread_.detach();
            else
                thread_.join();
        }
    }

private:
    void run() {
        id_.store(std::this_thread::get_id());
        std::unique_lock lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto fn = std::move(tasks_.front());
            tasks_.pop_front();
            lk.unlock();
            fn();
            fn = nullptr;
            lk.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::atomic<std::thread::id> id_{};
    Thread thread_;
};

std::optional<pa_sample_format_t> pulse_format_of(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32:
            return PA_SAMPLE_FLOAT32LE;
        case SampleFormat::I16:
            return PA_SAMPLE_S16LE;
        case SampleFormat::I32:
            return PA_SAMPLE_S32LE;
        case SampleFormat::U8:
            return PA_SAMPLE_U8;
        default:
            return std::nullopt;
    }
}

std::optional<pa_sample_spec> pulse_spec_of(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
    const auto f = pulse_format_of(format);
    if (!f) return std::nullopt;
    pa_sample_spec ss{*f, rate, static_cast<std::uint8_t>(std::min<std::uint16_t>(channels, 255))};
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) return std::nullopt;
    return ss;
}

// When the first frame of the fragment at a stream's read index was captured (for a
// monitor: when it is played), from the server's latency; none without timing yet.
std::optional<MonoTime> pulse_read_time(pa_stream* s, MonoTime now) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) != 0) return std::nullopt;
    const auto lat = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return negative ? now + lat : now - lat;
}

// Frames in a span of time and back, wide enough for streams open for years.
std::int64_t frames_in(std::chrono::nanoseconds d, std::uint32_t rate) {
    return static_cast<std::int64_t>(static_cast<__int128>(d.count()) * rate / 1'000'000'000);
}
std::chrono::nanoseconds time_of_frames(std::int64_t frames, std::uint32_t rate) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate));
}

}  // namespace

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

    // ---- Model helpers (mu held) ----------------------------------------------------------
    AudioObjectID id_for(const std::string& key) {
        auto [it, fresh] = device_ids.try_emplace(key, 0);
        if (fresh) it->second = next_object++;
        return it->second;
    }
    AudioObjectID object_for(std::int32_t pid) {
        auto [it, fresh] = pid_objects.try_emplace(pid, 0);
        if (fresh) {
            it->second = next_object++;
            object_pids[it->second] = pid;
        }
        return it->second;
    }
    const Sink* sink_by_id(AudioObjectID id) const {
        for (const auto& [i, s] : sinks)
            if (s.id == id) return &s;
        return nullptr;
    }
    const Source* source_by_id(AudioObjectID id) const {
        for (const auto& [i, s] : sources)
            if (s.id == id) return &s;
        return nullptr;
    }
    AudioObjectID default_sink_id() const {
        for (const auto& [i, s] : sinks)
            if (s.name == default_sink) return s.id;
        return sinks.empty() ? kAudioObjectUnknown : sinks.begin()->second.id;
    }
    AudioObjectID default_source_id() const {
        for (const auto& [i, s] : sources)
            if (!s.monitor && s.name == default_source) return s.id;
        for (const auto& [i, s] : sources)
            if (!s.monitor) return s.id;
        return kAudioObjectUnknown;
    }

    // Tells the listeners of these properties, on the notification thread (mu not held).
    void notify(std::initializer_list<std::uint32_t> properties) {
        std::vector<std::pair<std::shared_ptr<PropertyListener>, std::uint32_t>> calls;
        {
            std::lock_guard lk(mu);
            for (const auto& [token, l] : listeners)
                if (std::find(properties.begin(), properties.end(), l.property) != properties.end())
                    calls.emplace_back(l.fn, l.property);
        }
        for (auto& [fn, prop] : calls)
            notifier.post([fn, prop] { (*fn)(std::span<const std::uint32_t>(&prop, 1)); });
    }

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

    void list_done() {
        std::lock_guard lk(mu);
        if (pending_lists > 0 && --pending_lists == 0) synced = true;
        pa_threaded_mainloop_signal(loop, 0);
    }

    // Waits on the loop (lock held, not on its thread) until `done` or the time-out.
    template <class Pred>
    bool wait_for(Pred done) {
        struct Flag {
            pa_threaded_mainloop* loop;
            bool expired = false;
        } flag{loop};
        pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
        timeval tv{};
        pa_gettimeofday(&tv);
        pa_timeval_add(&tv, static_cast<pa_usec_t>(opt.timeout.count()) * 1000);
        pa_time_event* ev = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
                auto* f = static_cast<Flag*>(u);
                f->expired = true;
                pa_threaded_mainloop_signal(f->loop, 0);
            },
            &flag);
        while (!done() && !flag.expired) pa_threaded_mainloop_wait(loop);
        api->time_free(ev);
        return done();
    }

    // Makes a new context and waits until it is ready and the model is read (lock held,
    // not on the loop's thread).
    void connect_locked() {
        drop_context();
        {
            std::lock_guard lk(mu);
            last_attempt = opt.clock->now();
            error.reset();
            synced = false;
            pending_lists = 0;
        }
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "vantled");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.vantle.vantled");
        ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "vantled", props);
        pa_proplist_free(props);
        if (!ctx) {
            std::lock_guard lk(mu);
            error = "could not make a sound server context";
            return;
        }
        pa_context_set_state_callback(ctx, &Core::on_context_state, this);
        if (pa_context_connect(ctx, opt.server.empty() ? nullptr : opt.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            std::lock_guard lk(mu);
            error = pa_strerror(pa_context_errno(ctx));
            drop_context();
            return;
        }
        pa_context* mine = ctx;
        const bool up = wait_for([&] {
            if (ctx != mine) return true;
            const auto st = pa_context_get_state(mine);
            if (!PA_CONTEXT_IS_GOOD(st)) return true;
            std::lock_guard lk(mu);
            return synced;
        });
        {
            std::lock_guard lk(mu);
            if (up && ctx == mine && synced && pa_context_get_state(mine) == PA_CONTEXT_READY) {
                ready = true;
                error.reset();
                return;
            }
            if (!up) error = "the sound server did not answer in time";
            if (!error) error = "the sound server did not answer";
            ready = false;
        }
        // The context goes; what it knew goes with it.
        drop_context();
    }

    void drop_context() {
        if (!ctx) return;
        pa_context* c = ctx;
        ctx = nullptr;
        pa_context_set_state_callback(c, nullptr, nullptr);
        pa_context_set_subscribe_callback(c, nullptr, nullptr);
        pa_context_disconnect(c);
        pa_context_unref(c);
    }

    // The server went away (or refused us): streams end, taps stop, listeners hear it.
    void lost_server(const std::string& why);

    // Connects again when the last attempt is old enough; never from the loop's thread.
    void ensure_connected() {
        if (ready.load()) return;
        {
            std::lock_guard lk(mu);
            if (last_attempt && opt.clock->now() - *last_attempt < kReconnectEvery) return;
        }
        LoopLock lock(loop);
        if (!lock.can_wait() || shut || ready.load()) return;
        connect_locked();
        if (ready.load()) notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                                  kAudioHardwarePropertyDefaultOutputDevice});
    }

    // ---- Taps (loop lock held) ---------------------------------------------------------------
    bool tap_hears(const std::vector<AudioObjectID>& tap_ids, const Input& in);
    void resync_engines();
    void shutdown();

    ~Core() {
        if (loop) pa_threaded_mainloop_free(loop);
    }
};

// ---------------------------------------------------------------------------------
// An input stream (a microphone).

struct PulseSound::Core::RecState {
    std::weak_ptr<Core> core;
    pa_stream* s = nullptr;
    InputConfig config;
    std::size_t frame_bytes = 0;
    InputDataCallback data;
    StreamErrorCallback error;
    bool playing = false;
    bool ended = false;
    bool built = false;  // handed to its owner: from then on its end is told
    std::mutex error_mu;  // held while the error callback runs, and when the stream is dropped
    bool dropped = false;  // under error_mu (and the loop lock)
    bool origin_set = false;
    MonoTime origin{};
    FramePlacer placer;

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* st = static_cast<RecState*>(u);
        auto core = st->core.lock();
        if (!core) return;
        for (;;) {
            const void* d = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &d, &n) < 0 || n == 0) return;
            const std::int64_t frames = static_cast<std::int64_t>(n / st->frame_bytes);
            if (!d) {
                st->placer.skip(frames);
                pa_stream_drop(s);
                continue;
            }
            const MonoTime now = core->opt.clock->now();
            const std::uint32_t rate = st->config.sample_rate;
            const MonoTime measured = pulse_read_time(s, now).value_or(now - time_of_frames(frames, rate));
            if (!st->origin_set) {
                st->origin = measured;
                st->origin_set = true;
            }
            const std::int64_t at = st->placer.place(frames_in(measured - st->origin, rate), frames,
                                                     frames_in(kStampTolerance, rate));
            const MonoTime stamp = std::min(now, st->origin + time_of_frames(at, rate));
            if (st->playing && st->data && frames > 0)
                st->data(InputData{st->config.format, d,
                                   static_cast<std::size_t>(frames) * st->config.channels, AudioTimeStamp{stamp}});
            pa_stream_drop(s);
        }
    }

    static void on_state(pa_stream* s, void* u) {
        auto* st = static_cast<RecState*>(u);
        const auto state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) {
            if (auto core = st->core.lock()) pa_threaded_mainloop_signal(core->loop, 0);
            return;
        }
        if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
        auto core = st->core.lock();
        if (!core) return;
        const bool server_up = core->ctx && pa_context_get_state(core->ctx) == PA_CONTEXT_READY;
        st->end(*core, server_up ? kPulseDeviceGone : kPulseServerGone);
        pa_threaded_mainloop_signal(core->loop, 0);
    }

    // Ends the stream with `why` told to its owner (loop lock held).
    void end(Core& core, const char* why) {
        if (ended) return;
        ended = true;
        playing = false;
        release_stream();
        auto self = self_ref.lock();
        if (!self || !built) return;
        core.notifier.post([self, text = std::string(why)] {
            std::lock_guard lk(self->error_mu);
            if (!self->dropped && self->error) self->error(text);
        });
    }

    void release_stream() {
        if (!s) return;
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
            pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }

    std::weak_ptr<RecState> self_ref;
};

namespace {

// A capture or playback stream as the daemon holds it: both kinds keep the same state
// members and end and start the same way.
template <class State, class Base>
class PulseStream final : public Base {
public:
    explicit PulseStream(std::shared_ptr<State> st) : st_(std::move(st)) {}
    ~PulseStream() override {
        auto core = st_->core.lock();
        if (core) {
            LoopLock lock(core->loop);
            st_->playing = false;
            st_->release_stream();
            st_->data = nullptr;
        }
        // No callback runs after this: an error under way finishes first (unless it is
        // the caller itself).
        if (core && core->notifier.on_thread()) {
            st_->dropped = true;
        } else {
            std::lock_guard lk(st_->error_mu);
            st_->dropped = true;
        }
        st_->error = nullptr;
    }
    Status play() override {
        auto core = st_->core.lock();
        if (!core) return Err(kPulseServerGone);
        LoopLock lock(core->loop);
        if (st_->ended || !st_->s) return Err(core->ready.load() ? kPulseDeviceGone : kPulseServerGone);
        if (st_->playing) return Ok();
        st_->playing = true;
        if (pa_operation* op = pa_stream_cork(st_->s, 0, nullptr, nullptr)) pa_operation_unref(op);
        return Ok();
    }

private:
    std::shared_ptr<State> st_;
};

using PulseInputStream = PulseStream<PulseSound::Core::RecState, InputStream>;

}  // namespace

// ---------------------------------------------------------------------------------
// An output stream (the chimes).

struct PulseSound::Core::PlayState {
    std::weak_ptr<Core> core;
    std::weak_ptr<PlayState> self_ref;
    pa_stream* s = nullptr;
    OutputConfig config;
    std::size_t frame_bytes = 0;
    std::size_t sample_bytes = 0;
    OutputDataCallback data;
    StreamErrorCallback error;
    bool playing = false;
    bool ended = false;
    bool built = false;
    std::mutex error_mu;
    bool dropped = false;

    static void on_write(pa_stream* s, std::size_t nbytes, void* u) {
        auto* st = static_cast<PlayState*>(u);
        while (nbytes >= st->frame_bytes) {
            void* d = nullptr;
            std::size_t n = nbytes;
            if (pa_stream_begin_write(s, &d, &n) < 0 || !d) return;
            n = std::min(n, nbytes);
            n -= n % st->frame_bytes;
            if (n == 0) {
                pa_stream_cancel_write(s);
                return;
            }
            std::memset(d, 0, n);
            if (st->playing && st->data) {
                OutputData out{st->config.format, d, n / st->sample_bytes};
                st->data(out);
            }
            if (pa_stream_write(s, d, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= n;
        }
    }

    static void on_state(pa_stream* s, void* u) {
        auto* st = static_cast<PlayState*>(u);
        const auto state = pa_stream_get_state(s);
        auto core = st->core.lock();
        if (!core) return;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            const bool server_up = core->ctx && pa_context_get_state(core->ctx) == PA_CONTEXT_READY;
            st->end(*core, server_up ? kPulseDeviceGone : kPulseServerGone);
        }
        pa_threaded_mainloop_signal(core->loop, 0);
    }

    void end(Core& core, const char* why) {
        if (ended) return;
        ended = true;
        playing = false;
        release_stream();
        auto self = self_ref.lock();
        if (!self || !built) return;
        core.notifier.post([self, text = std::string(why)] {
            std::lock_guard lk(self->error_mu);
            if (!self->dropped && self->error) self->error(text);
        });
    }

    void release_stream() {
        if (!s) return;
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
            pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }
};

namespace {

using PulseOutputStream = PulseStream<PulseSound::Core::PlayState, OutputStream>;

}  // namespace

// ---------------------------------------------------------------------------------
// A running tap: an aggregate device's input procedure fed from the monitor streams of
// the playback streams its taps hear.
//
// Why monitor streams of each playback stream, and not a null sink per tap that the
// game's streams are moved to (and looped back to the speakers): the player would hear
// the game through the loopback's extra latency, the move changes routing that the
// server may remember for the game, a daemon that dies leaves the sink and the loopback
// behind, and a monitor of the speakers (the desktop source) would hear the game a
// second time through the loopback. A monitor stream reads one playback stream as it is
// played, changes nothing the player hears, and ends with the stream.

struct PulseSound::Core::Engine {
    Core* core = nullptr;
    AudioObjectID device = 0;
    DeviceIOProc proc;
    bool running = false;
    std::optional<TapMix> mix;
    pa_time_event* pacer = nullptr;

    struct Monitor {
        Engine* engine = nullptr;
        pa_stream* s = nullptr;
        std::uint32_t input = PA_INVALID_INDEX;
        std::uint32_t sink = PA_INVALID_INDEX;
        FramePlacer placer;
        // When its fragments arrive: a pause in them places the stream afresh.
        FramePlacer arrival;
        // Frames this stream is placed later than its stamps say: a stream whose sound
        // comes after its blocks were handed on is moved forward, not dropped.
        std::int64_t shift = 0;
        bool dead = false;
    };
    std::map<std::uint32_t, std::unique_ptr<Monitor>> monitors;

    static void on_read(pa_stream* s, std::size_t, void* u) {
        auto* m = static_cast<Monitor*>(u);
        Engine& e = *m->engine;
        constexpr std::size_t frame_bytes = sizeof(float) * TapMix::kChannels;
        for (;;) {
            const void* d = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &d, &n) < 0 || n == 0) return;
            const auto frames = static_cast<std::int64_t>(n / frame_bytes);
            if (!d) {
                m->placer.skip(frames);
                pa_stream_drop(s);
                continue;
            }
            if (e.mix && frames > 0) {
                // The server's time places the stream when it starts and after each
                // pause; in between its fragments follow each other by count. (A
                // monitor's reported latency moves by hundreds of milliseconds while its
                // fragments keep coming at the sink's pace, and following it would tear
                // holes into the sound.)
                const MonoTime now = e.core->opt.clock->now();
                if (m->arrival.advance(e.mix->frame_at(now) - frames, frames, frames_in(kPauseAfter, TapMix::kRate)))
                    m->placer.anchored = false;
                // After a pause the stream moves on by what the server says, never back
                // onto what it already placed. (The server's timing is asked only then:
                // each question is a few calls into the library and system calls, for
                // every fragment.)
                std::int64_t placed = m->placer.next;
                if (!m->placer.anchored) {
                    const MonoTime measured = pulse_read_time(s, now).value_or(now);
                    placed = std::max(e.mix->frame_at(measured) + m->shift, m->placer.next);
                }
                std::int64_t at = m->placer.place(placed, frames, std::numeric_limits<std::int64_t>::max() / 2);
                // Late (a sink that reports more latency than the tap waits): placed a
                // little past the blocks still open, so that its next fragments, which
                // come at the same pace, stay in time.
                if (const std::int64_t edge = e.mix->next_frame(); at < edge) {
                    const std::int64_t by = edge - at + kLateMargin;
                    m->shift += by;
                    m->placer.next += by;
                    at += by;
                }
                e.mix->add(at, static_cast<const float*>(d), frames);
            }
            pa_stream_drop(s);
        }
    }

    static void on_state(pa_stream* s, void* u) {
        auto* m = static_cast<Monitor*>(u);
        const auto state = pa_stream_get_state(s);
        // Killed: its playback stream ended or moved; a move opens a fresh monitor.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->dead = true;
    }

    static void on_tick(pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
        auto* e = static_cast<Engine*>(u);
        e->tick();
    }

    void tick() {
        if (!running || !mix || !core->ctx) return;
        const MonoTime now = core->opt.clock->now();
        mix->deliver_until(mix->frame_at(now - kTapDelay), [&](const float* block, MonoTime stamp) {
            const AudioBuffer buffer{TapMix::kChannels,
                                     static_cast<std::uint32_t>(TapMix::kBlockFrames * TapMix::kChannels * sizeof(float)),
                                     block};
            const AudioBufferList list{std::span<const AudioBuffer>(&buffer, 1)};
            proc(&list, AudioTimeStamp{stamp});
        });
        // Monitors whose playback stream went are let go here, outside their callbacks.
        for (auto it = monitors.begin(); it != monitors.end();) {
            if (it->second->dead) {
                close_monitor(*it->second);
                it = monitors.erase(it);
            } else {
                ++it;
            }
        }
        if (pacer) pa_context_rttime_restart(core->ctx, pacer, pa_rtclock_now() + std::chrono::microseconds(kTapTick).count());
    }

    static void close_monitor(Monitor& m) {
        if (!m.s) return;
        pa_stream_set_read_callback(m.s, nullptr, nullptr);
        pa_stream_set_state_callback(m.s, nullptr, nullptr);
        if (pa_stream_get_state(m.s) == PA_STREAM_READY || pa_stream_get_state(m.s) == PA_STREAM_CREATING)
            pa_stream_disconnect(m.s);
        pa_stream_unref(m.s);
        m.s = nullptr;
    }

    bool open_monitor(std::uint32_t input, std::uint32_t sink, const std::string& monitor_source) {
        static const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, TapMix::kRate, TapMix::kChannels};
        auto m = std::make_unique<Monitor>();
        m->engine = this;
        m->input = input;
        m->sink = sink;
        m->s = pa_stream_new(core->ctx, "vantled tap", &spec, nullptr);
        if (!m->s) return false;
        pa_stream_set_monitor_stream(m->s, input);
        pa_stream_set_read_callback(m->s, &Engine::on_read, m.get());
        pa_stream_set_state_callback(m->s, &Engine::on_state, m.get());
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kFragment), &spec));
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                          PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_DONT_INHIBIT_AUTO_SUSPEND);
        if (pa_stream_connect_record(m->s, monitor_source.c_str(), &attr, flags) < 0) {
            close_monitor(*m);
            return false;
        }
        monitors[input] = std::move(m);
        return true;
    }

    void start() {
        if (running || !core->ctx) return;
        running = true;
        mix.emplace(core->opt.clock->now());
        pacer = pa_context_rttime_new(core->ctx, pa_rtclock_now() + std::chrono::microseconds(kTapTick).count(),
                                      &Engine::on_tick, this);
    }

    void stop() {
        running = false;
        if (pacer) {
            pa_threaded_mainloop_get_api(core->loop)->time_free(pacer);
            pacer = nullptr;
        }
        for (auto& [i, m] : monitors) close_monitor(*m);
        monitors.clear();
        mix.reset();
    }
};

bool PulseSound::Core::tap_hears(const std::vector<AudioObjectID>& tap_ids, const Input& in) {
    for (AudioObjectID t : tap_ids) {
        auto it = taps.find(t);
        if (it == taps.end()) continue;
        const auto& d = it->second.description;
        bool listed = false;
        if (in.pid) {
            auto obj = pid_objects.find(*in.pid);
            listed = obj != pid_objects.end() &&
                     std::find(d.processes.begin(), d.processes.end(), obj->second) != d.processes.end();
        }
        if (listed == (d.kind == TapKind::MixdownOfProcesses)) return true;
    }
    return false;
}

// Opens a monitor for each playback stream a running tap hears, and closes those it no
// longer hears or that moved to another sink.
void PulseSound::Core::resync_engines() {
    if (!ctx || !ready.load()) return;
    std::lock_guard lk(mu);  // the process objects are made on the callers' threads
    for (auto& [device, agg] : aggregates) {
        for (auto& [id, engine] : agg.procs) {
            if (!engine->running) continue;
            for (auto it = engine->monitors.begin(); it != engine->monitors.end();) {
                auto in = inputs.find(it->first);
                const bool keep = !it->second->dead && in != inputs.end() && in->second.sink == it->second->sink &&
                                  tap_hears(agg.taps, in->second);
                if (keep) {
                    ++it;
                } else {
                    Engine::close_monitor(*it->second);
                    it = engine->monitors.erase(it);
                }
            }
            for (const auto& [index, in] : inputs) {
                if (engine->monitors.count(index) || !tap_hears(agg.taps, in)) continue;
                auto sink = sinks.find(in.sink);
                if (sink == sinks.end() || sink->second.monitor_source.empty()) continue;
                (void)engine->open_monitor(index, in.sink, sink->second.monitor_source);
            }
        }
    }
}

void PulseSound::Core::lost_server(const std::string& why) {
    {
        std::lock_guard lk(mu);
        const bool was_ready = ready.exchange(false);
        error = why;
        sinks.clear();
        sources.clear();
        inputs.clear();
        default_sink.clear();
        default_source.clear();
        synced = false;
        if (!was_ready) return;
    }
    for (auto& w : recs)
        if (auto st = w.lock()) st->end(*this, kPulseServerGone);
    for (auto& w : plays)
        if (auto st = w.lock()) st->end(*this, kPulseServerGone);
    for (auto& [device, agg] : aggregates)
        for (auto& [id, engine] : agg.procs) engine->stop();
    notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
            kAudioHardwarePropertyDefaultOutputDevice});
}

void PulseSound::Core::shutdown() {
    {
        LoopLock lock(loop);
        shut = true;
        for (auto& w : recs)
            if (auto st = w.lock()) {
                st->playing = false;
                st->ended = true;
                st->release_stream();
            }
        for (auto& w : plays)
            if (auto st = w.lock()) {
                st->playing = false;
                st->ended = true;
                st->release_stream();
            }
        for (auto& [device, agg] : aggregates)
            for (auto& [id, engine] : agg.procs) engine->stop();
        aggregates.clear();
        ready = false;
        drop_context();
    }
    pa_threaded_mainloop_stop(loop);
    notifier.stop();
}

// ---- Context callbacks (on the loop's thread) ------------------------------------------------

void PulseSound::Core::on_context_state(pa_context* c, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY: {
            pa_context_set_subscribe_callback(c, &Core::on_subscribe, core);
            const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                                                  PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                  PA_SUBSCRIPTION_MASK_SERVER);
            if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
            {
                std::lock_guard lk(core->mu);
                core->pending_lists = 4;
            }
            for (pa_operation* op : {pa_context_get_server_info(c, &Core::on_server_list, core),
                                     pa_context_get_sink_info_list(c, &Core::on_sink_list, core),
                                     pa_context_get_source_info_list(c, &Core::on_source_list, core),
                                     pa_context_get_sink_input_info_list(c, &Core::on_input_list, core)})
                if (op) pa_operation_unref(op);
            break;
        }
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            core->lost_server(pa_strerror(pa_context_errno(c)));
            break;
        default:
            break;
    }
    pa_threaded_mainloop_signal(core->loop, 0);
}

void PulseSound::Core::update_server(const pa_server_info& info, bool tell) {
    bool input_changed = false;
    bool output_changed = false;
    {
        std::lock_guard lk(mu);
        const std::string sink = info.default_sink_name ? info.default_sink_name : "";
        const std::string source = info.default_source_name ? info.default_source_name : "";
        output_changed = sink != default_sink;
        input_changed = source != default_source;
        default_sink = sink;
        default_source = source;
        server_name = fmt::format("{} {}", info.server_name ? info.server_name : "sound server",
                                  info.server_version ? info.server_version : "");
    }
    if (tell && input_changed) notify({kAudioHardwarePropertyDefaultInputDevice});
    if (tell && output_changed) notify({kAudioHardwarePropertyDefaultOutputDevice});
}

void PulseSound::Core::update_sink(const pa_sink_info& info, bool tell) {
    bool fresh = false;
    {
        std::lock_guard lk(mu);
        fresh = !sinks.count(info.index);
        Sink& s = sinks[info.index];
        s.name = info.name ? info.name : "";
        s.description = info.description && *info.description ? info.description : s.name;
        s.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
        s.spec = info.sample_spec;
        s.id = id_for("sink\n" + s.name);
    }
    if (!tell) return;
    resync_engines();
    if (fresh) notify({kAudioHardwarePropertyDevices});
}

void PulseSound::Core::update_source(const pa_source_info& info, bool tell) {
    bool fresh = false;
    {
        std::lock_guard lk(mu);
        fresh = !sources.count(info.index);
        Source& s = sources[info.index];
        s.name = info.name ? info.name : "";
        s.description = info.description && *info.description ? info.description : s.name;
        s.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
        s.spec = info.sample_spec;
        s.id = id_for("source\n" + s.name);
        fresh = fresh && !s.monitor;
    }
    if (tell && fresh) notify({kAudioHardwarePropertyDevices});
}

void PulseSound::Core::update_input(const pa_sink_input_info& info, bool tell) {
    {
        std::lock_guard lk(mu);
        Input& in = inputs[info.index];
        in.sink = info.sink;
        in.pid.reset();
        if (const char* p = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            char* end = nullptr;
            const long v = std::strtol(p, &end, 10);
            if (end != p && *end == '\0' && v > 0 && v <= 0x7FFFFFFF) in.pid = static_cast<std::int32_t>(v);
        }
    }
    if (tell) resync_engines();
}

void PulseSound::Core::on_server_list(pa_context* c, const pa_server_info* info, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (info) core->update_server(*info, false);
    core->list_done();
}
void PulseSound::Core::on_server_one(pa_context* c, const pa_server_info* info, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && info) core->update_server(*info, true);
}
void PulseSound::Core::on_sink_list(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (eol) return core->list_done();
    if (info) core->update_sink(*info, false);
}
void PulseSound::Core::on_sink_one(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && !eol && info) core->update_sink(*info, true);
}
void PulseSound::Core::on_source_list(pa_context* c, const pa_source_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (eol) return core->list_done();
    if (info) core->update_source(*info, false);
}
void PulseSound::Core::on_source_one(pa_context* c, const pa_source_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && !eol && info) core->update_source(*info, true);
}
void PulseSound::Core::on_input_list(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    if (eol) return core->list_done();
    if (info) core->update_input(*info, false);
}
void PulseSound::Core::on_input_one(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c == core->ctx && !eol && info) core->update_input(*info, true);
}

void PulseSound::Core::on_subscribe(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* u) {
    auto* core = static_cast<Core*>(u);
    if (c != core->ctx) return;
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    pa_operation* op = nullptr;
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SINK:
            if (removed) {
                {
                    std::lock_guard lk(core->mu);
                    if (!core->sinks.erase(idx)) return;
                }
                core->notify({kAudioHardwarePropertyDevices});
            } else {
                op = pa_context_get_sink_info_by_index(c, idx, &Core::on_sink_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            if (removed) {
                bool listed = false;
                {
                    std::lock_guard lk(core->mu);
                    auto it = core->sources.find(idx);
                    if (it == core->sources.end()) return;
                    listed = !it->second.monitor;
                    core->sources.erase(it);
                }
                if (listed) core->notify({kAudioHardwarePropertyDevices});
            } else {
                op = pa_context_get_source_info_by_index(c, idx, &Core::on_source_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if (removed) {
                {
                    std::lock_guard lk(core->mu);
                    core->inputs.erase(idx);
                }
                core->resync_engines();
            } else {
                op = pa_context_get_sink_input_info(c, idx, &Core::on_input_one, core);
            }
            break;
        case PA_SUBSCRIPTION_EVENT_SERVER:
            op = pa_context_get_server_info(c, &Core::on_server_one, core);
            break;
        default:
            break;
    }
    if (op) pa_operation_unref(op);
}

// ---------------------------------------------------------------------------------

std::shared_ptr<PulseSound> PulseSound::open(PulseOptions options) {
    auto core = std::make_shared<Core>();
    if (!options.clock) options.clock = system_clock();
    core->opt = std::move(options);
    core->loop = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(core->loop, "pulse-loop");
    if (pa_threaded_mainloop_start(core->loop) < 0) {
        std::lock_guard lk(core->mu);
        core->error = "could not start the sound server's main loop";
        core->last_attempt = core->opt.clock->now();
        return std::shared_ptr<PulseSound>(new PulseSound(core));
    }
    {
        LoopLock lock(core->loop);
        core->connect_locked();
    }
    return std::shared_ptr<PulseSound>(new PulseSound(core));
}

PulseSound::PulseSound(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The loop stops here; it is freed with the last owner of the state (a stream that
// outlives the machine only takes its lock).
PulseSound::~PulseSound() { core_->shutdown(); }

bool PulseSound::connected() const { return core_->ready.load(); }

std::optional<std::string> PulseSound::connect_error() const {
    std::lock_guard lk(core_->mu);
    if (core_->ready.load()) return std::nullopt;
    return core_->error.value_or("not connected");
}

std::string PulseSound::server_description() const {
    std::lock_guard lk(core_->mu);
    return core_->server_name;
}

// ---- AudioHardware -----------------------------------------------------------------------------

TapSupport PulseSound::tap_support() const { return TapSupport{true, true, true}; }

OSStatus PulseSound::process_object_list_size(std::uint32_t& bytes) {
    std::vector<AudioObjectID> objects;
    const OSStatus st = process_object_list(objects);
    bytes = static_cast<std::uint32_t>(objects.size() * sizeof(AudioObjectID));
    return st;
}

OSStatus PulseSound::process_object_list(std::vector<AudioObjectID>& objects) {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    objects.clear();
    objects.push_back(core_->object_for(static_cast<std::int32_t>(::getpid())));
    for (const auto& [index, in] : core_->inputs)
        if (in.pid) objects.push_back(core_->object_for(*in.pid));
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    return kAudioNoError;
}

OSStatus PulseSound::process_pid(AudioObjectID process, std::int32_t& pid) {
    std::lock_guard lk(core_->mu);
    auto it = core_->object_pids.find(process);
    if (it == core_->object_pids.end()) return kAudioHardwareBadObjectError;
    pid = it->second;
    return kAudioNoError;
}

std::optional<TapDescription> PulseSound::new_tap_description(TapKind kind, std::vector<AudioObjectID> processes) {
    TapDescription d;
    d.kind = kind;
    d.processes = std::move(processes);
    return d;
}

OSStatus PulseSound::create_process_tap(const TapDescription& description, AudioObjectID& tap) {
    core_->ensure_connected();
    if (!core_->ready.load()) return kAudioHardwareNotRunningError;
    LoopLock lock(core_->loop);
    {
        std::lock_guard lk(core_->mu);
        tap = core_->next_object++;
    }
    core_->taps[tap] = Core::Tap{description, fmt::format("pulse-tap-{}-{}", ::getpid(), tap)};
    return kAudioNoError;
}

OSStatus PulseSound::destroy_process_tap(AudioObjectID tap) {
    LoopLock lock(core_->loop);
    if (!core_->taps.erase(tap)) return kAudioHardwareBadObjectError;
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::set_tap_description(AudioObjectID tap, const TapDescription& description) {
    LoopLock lock(core_->loop);
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    it->second.description = description;
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::tap_uid(AudioObjectID tap, std::optional<std::string>& uid) {
    LoopLock lock(core_->loop);
    auto it = core_->taps.find(tap);
    if (it == core_->taps.end()) return kAudioHardwareBadObjectError;
    uid = it->second.uid;
    return kAudioNoError;
}

OSStatus PulseSound::tap_format(AudioObjectID tap, StreamBasicDescription& format) {
    {
        LoopLock lock(core_->loop);
        if (!core_->taps.count(tap)) return kAudioHardwareBadObjectError;
    }
    format = StreamBasicDescription{};
    format.sample_rate = TapMix::kRate;
    format.format_id = kAudioFormatLinearPCM;
    format.format_flags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    format.channels_per_frame = TapMix::kChannels;
    format.bits_per_channel = 32;
    format.bytes_per_frame = 4 * TapMix::kChannels;
    format.bytes_per_packet = format.bytes_per_frame;
    format.frames_per_packet = 1;
    return kAudioNoError;
}

OSStatus PulseSound::default_output_device(AudioObjectID& device) {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    device = core_->default_sink_id();
    return kAudioNoError;
}

OSStatus PulseSound::default_input_device(AudioObjectID& device) {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    device = core_->default_source_id();
    return kAudioNoError;
}

OSStatus PulseSound::device_uid(AudioObjectID device, std::optional<std::string>& uid) {
    {
        std::lock_guard lk(core_->mu);
        if (const auto* s = core_->sink_by_id(device)) {
            uid = "pulse-sink:" + s->name;
            return kAudioNoError;
        }
        if (const auto* s = core_->source_by_id(device)) {
            uid = "pulse-source:" + s->name;
            return kAudioNoError;
        }
    }
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    uid = a->second.description.uid;
    return kAudioNoError;
}

OSStatus PulseSound::create_aggregate_device(const AggregateDeviceDescription& description, AudioObjectID& device) {
    LoopLock lock(core_->loop);
    Core::Aggregate agg;
    agg.description = description;
    for (const auto& entry : description.taps) {
        bool found = false;
        for (const auto& [id, t] : core_->taps)
            if (t.uid == entry.uid) {
                agg.taps.push_back(id);
                found = true;
            }
        if (!found) return kAudioHardwareBadObjectError;
    }
    {
        std::lock_guard lk(core_->mu);
        device = core_->next_object++;
    }
    core_->aggregates.emplace(device, std::move(agg));
    return kAudioNoError;
}

OSStatus PulseSound::destroy_aggregate_device(AudioObjectID device) {
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    for (auto& [id, engine] : a->second.procs) engine->stop();
    core_->aggregates.erase(a);
    return kAudioNoError;
}

OSStatus PulseSound::create_io_proc(AudioObjectID device, DeviceIOProc proc, IOProcID& id) {
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto engine = std::make_shared<Core::Engine>();
    engine->core = core_.get();
    engine->device = device;
    engine->proc = std::move(proc);
    id = core_->next_proc++;
    a->second.procs[id] = std::move(engine);
    return kAudioNoError;
}

OSStatus PulseSound::destroy_io_proc(AudioObjectID device, IOProcID id) {
    std::shared_ptr<Core::Engine> gone;  // its procedure is freed after the lock
    {
        LoopLock lock(core_->loop);
        auto a = core_->aggregates.find(device);
        if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
        auto p = a->second.procs.find(id);
        if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
        p->second->stop();
        gone = std::move(p->second);
        a->second.procs.erase(p);
    }
    return kAudioNoError;
}

OSStatus PulseSound::device_start(AudioObjectID device, IOProcID id) {
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto p = a->second.procs.find(id);
    if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
    if (!core_->ctx || !core_->ready.load()) return kAudioHardwareNotRunningError;
    p->second->start();
    core_->resync_engines();
    return kAudioNoError;
}

OSStatus PulseSound::device_stop(AudioObjectID device, IOProcID id) {
    // Cycles run under the loop's lock: once it is held, none is under way.
    LoopLock lock(core_->loop);
    auto a = core_->aggregates.find(device);
    if (a == core_->aggregates.end()) return kAudioHardwareBadObjectError;
    auto p = a->second.procs.find(id);
    if (p == a->second.procs.end()) return kAudioHardwareBadObjectError;
    p->second->stop();
    return kAudioNoError;
}

OSStatus PulseSound::add_property_listener(std::uint32_t property, PropertyListener listener, ListenerToken& token) {
    std::lock_guard lk(core_->mu);
    token = core_->next_token++;
    core_->listeners[token] = Core::Listener{property, std::make_shared<PropertyListener>(std::move(listener))};
    return kAudioNoError;
}

OSStatus PulseSound::remove_property_listener(std::uint32_t property, ListenerToken token) {
    std::lock_guard lk(core_->mu);
    auto it = core_->listeners.find(token);
    if (it == core_->listeners.end() || it->second.property != property) return kAudioHardwareBadObjectError;
    core_->listeners.erase(it);
    return kAudioNoError;
}

// ---- AudioDeviceLayer -------------------------------------------------------------------------

Result<std::vector<AudioObjectID>> PulseSound::devices() {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    std::vector<AudioObjectID> out;
    for (const auto& [i, s] : core_->sinks) out.push_back(s.id);
    for (const auto& [i, s] : core_->sources)
        if (!s.monitor) out.push_back(s.id);
    return out;
}

Result<std::string> PulseSound::device_name(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (const auto* s = core_->sink_by_id(device)) return s->description;
    if (const auto* s = core_->source_by_id(device); s && !s->monitor) return s->description;
    return Err(kPulseDeviceGone);
}

Result<std::vector<InputConfigRange>> PulseSound::supported_input_configs(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (core_->sink_by_id(device)) return std::vector<InputConfigRange>{};
    const auto* s = core_->source_by_id(device);
    if (!s || s->monitor) return Err(kPulseDeviceGone);
    return std::vector<InputConfigRange>{{s->spec.channels, s->spec.rate, s->spec.rate, SampleFormat::F32}};
}

Result<InputConfig> PulseSound::default_input_config(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    if (core_->sink_by_id(device)) return Err("the device has no input");
    const auto* s = core_->source_by_id(device);
    if (!s || s->monitor) return Err(kPulseDeviceGone);
    return InputConfig{s->spec.rate, s->spec.channels, SampleFormat::F32};
}

Result<std::unique_ptr<InputStream>> PulseSound::build_input_stream(AudioObjectID device, const InputConfig& config,
                                                                    InputDataCallback data, StreamErrorCallback error,
                                                                    bool /*watch_alive: a lost source always ends the stream*/) {
    core_->ensure_connected();
    std::string source;
    {
        std::lock_guard lk(core_->mu);
        if (!core_->ready.load()) return Err(kPulseServerGone);
        const auto* s = core_->source_by_id(device);
        if (!s || s->monitor) return Err(kPulseDeviceGone);
        source = s->name;
    }
    const auto spec = pulse_spec_of(config.sample_rate, config.channels, config.format);
    if (!spec) return Err("the stream configuration is not supported");

    auto st = std::make_shared<Core::RecState>();
    st->core = core_;
    st->self_ref = st;
    st->config = config;
    st->frame_bytes = pa_frame_size(&*spec);
    st->data = std::move(data);
    st->error = std::move(error);

    LoopLock lock(core_->loop);
    if (!core_->ctx) return Err(kPulseServerGone);
    st->s = pa_stream_new(core_->ctx, "vantled microphone", &*spec, nullptr);
    if (!st->s) return Err(pa_strerror(pa_context_errno(core_->ctx)));
    pa_stream_set_read_callback(st->s, &Core::RecState::on_read, st.get());
    pa_stream_set_state_callback(st->s, &Core::RecState::on_state, st.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kFragment), &*spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(st->s, source.c_str(), &attr, flags) < 0) {
        std::string why = pa_strerror(pa_context_errno(core_->ctx));
        st->release_stream();
        return Err(why);
    }
    if (lock.can_wait()) {
        core_->wait_for([&] { return st->ended || !st->s || pa_stream_get_state(st->s) != PA_STREAM_CREATING; });
        if (st->ended || !st->s || pa_stream_get_state(st->s) != PA_STREAM_READY) {
            st->ended = true;
            st->release_stream();
            return Err(core_->ready.load() ? kPulseDeviceGone : kPulseServerGone);
        }
    }
    auto& recs = core_->recs;
    recs.erase(std::remove_if(recs.begin(), recs.end(), [](const auto& w) { return w.expired(); }), recs.end());
    recs.push_back(st);
    st->built = true;
    return std::unique_ptr<InputStream>(new PulseInputStream(st));
}

Result<std::optional<AudioObjectID>> PulseSound::default_output() {
    core_->ensure_connected();
    std::lock_guard lk(core_->mu);
    const AudioObjectID id = core_->default_sink_id();
    if (id == kAudioObjectUnknown) return std::optional<AudioObjectID>{};
    return std::optional<AudioObjectID>(id);
}

Result<OutputConfig> PulseSound::default_output_config(AudioObjectID device) {
    std::lock_guard lk(core_->mu);
    const auto* s = core_->sink_by_id(device);
    if (!s) return Err(kPulseDeviceGone);
    return OutputConfig{s->spec.rate, s->spec.channels, SampleFormat::F32};
}

Result<std::unique_ptr<OutputStream>> PulseSound::build_output_stream(AudioObjectID device, const OutputConfig& config,
                                                                      OutputDataCallback data,
                                                                      StreamErrorCallback error) {
    core_->ensure_connected();
    std::string sink;
    {
        std::lock_guard lk(core_->mu);
        if (!core_->ready.load()) return Err(kPulseServerGone);
        const auto* s = core_->sink_by_id(device);
        if (!s) return Err(kPulseDeviceGone);
        sink = s->name;
    }
    const auto spec = pulse_spec_of(config.sample_rate, config.channels, config.format);
    if (!spec) return Err("the stream configuration is not supported");

    auto st = std::make_shared<Core::PlayState>();
    st->core = core_;
    st->self_ref = st;
    st->config = config;
    st->frame_bytes = pa_frame_size(&*spec);
    st->sample_bytes = pa_sample_size(&*spec);
    st->data = std::move(data);
    st->error = std::move(error);

    LoopLock lock(core_->loop);
    if (!core_->ctx) return Err(kPulseServerGone);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "event");
    st->s = pa_stream_new_with_proplist(core_->ctx, "vantled chimes", &*spec, nullptr, props);
    pa_proplist_free(props);
    if (!st->s) return Err(pa_strerror(pa_context_errno(core_->ctx)));
    pa_stream_set_write_callback(st->s, &Core::PlayState::on_write, st.get());
    pa_stream_set_state_callback(st->s, &Core::PlayState::on_state, st.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kChimeLead), &*spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(usec_of(kChimeRequest), &*spec));
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(st->s, sink.c_str(), &attr, flags, nullptr, nullptr) < 0) {
        std::string why = pa_strerror(pa_context_errno(core_->ctx));
        st->release_stream();
        return Err(why);
    }
    if (lock.can_wait()) {
        core_->wait_for([&] { return st->ended || !st->s || pa_stream_get_state(st->s) != PA_STREAM_CREATING; });
        if (st->ended || !st->s || pa_stream_get_state(st->s) != PA_STREAM_READY) {
            st->ended = true;
            st->release_stream();
            return Err(core_->ready.load() ? kPulseDeviceGone : kPulseServerGone);
        }
    }
    auto& plays = core_->plays;
    plays.erase(std::remove_if(plays.begin(), plays.end(), [](const auto& w) { return w.expired(); }), plays.end());
    plays.push_back(st);
    st->built = true;
    return std::unique_ptr<OutputStream>(new PulseOutputStream(st));
}

// ---- MediaAuthorization ------------------------------------------------------------------------

std::uint64_t PulseSound::authorization_status(MediaType) { return kAuthorizationAuthorized; }

void PulseSound::request_access(MediaType, std::function<void(bool granted)> completion) {
    core_->notifier.post([completion = std::move(completion)] { completion(true); });
}

}  // namespace vantle::platform::pulse

