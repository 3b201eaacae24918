// The private parts of PulseSound that its files share (only this folder includes it):
// the main loop's lock, the notification thread, sample formats and times, and the
// shared state (the model of the server and the connection to it).
#pragma once

#include <pulse/pulseaudio.h>

#include <algorithm>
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

inline std::optional<pa_sample_format_t> pulse_format_of(SampleFormat f) {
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

inline std::optional<pa_sample_spec> pulse_spec_of(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
    const auto f = pulse_format_of(format);
    if (!f) return std::nullopt;
    pa_sample_spec ss{*f, rate, static_cast<std::uint8_t>(std::min<std::uint16_t>(channels, 255))};
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) return std::nullopt;
    return ss;
}

// When the first frame of the fragment at a stream's read index was captured (for a
// monitor: when it is played), from the server's latency; none without timing yet.
inline std::optional<MonoTime> pulse_read_time(pa_stream* s, MonoTime now) {
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(s, &usec, &negative) != 0) return std::nullopt;
    const auto lat = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return negative ? now + lat : now - lat;
}

// Frames in a span of time and back, wide enough for streams open for years.
inline std::int64_t frames_in(std::chrono::nanoseconds d, std::uint32_t rate) {
    return static_cast<std::int64_t>(static_cast<__int128>(d.count()) * rate / 1'000'000'000);
}
inline std::chrono::nanoseconds time_of_frames(std::int64_t frames, std::uint32_t rate) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate));
}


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
    // The engine of the procedure `id` on the aggregate `device`; null when either is
    // unknown (loop lock held).
    Engine* engine_of(AudioObjectID device, IOProcID id) {
        auto a = aggregates.find(device);
        if (a == aggregates.end()) return nullptr;
        auto p = a->second.procs.find(id);
        return p == a->second.procs.end() ? nullptr : p->second.get();
    }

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

}  // namespace vantle::platform::pulse
