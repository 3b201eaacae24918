// The shared parts of PulseSound: the main loop's lock, the notification thread, sample
// formats and times, the model's lookups and the connection to the server.
#include "platform/linux/pulse/pulse_core.h"

#include <algorithm>

namespace vantle::platform::pulse {

// Gives the sound code its connection to the server and what rests on it: locking, time arithmetic
// and lookups in the known devices. A LoopLock made on the main loop's own thread takes nothing,
// since libpulse forbids locking there. ensure_connected() takes the loop's lock, connect_locked()
// starts a context and sleeps in wait_for() until list_done() has counted the last list in, and
// notify() then queues the listeners' calls on the Notifier's thread. Where both locks are held,
// the loop's is taken before mu.
LoopLock::LoopLock(pa_threaded_mainloop* loop) : loop_(loop), held_(!pa_threaded_mainloop_in_thread(loop)) {
    if (held_) pa_threaded_mainloop_lock(loop_);
}

LoopLock::~LoopLock() {
    if (held_) pa_threaded_mainloop_unlock(loop_);
}

// ---------------------------------------------------------------------------------

Notifier::Notifier() {
    auto t = spawn_named_thread("pulse-notify", [this] { run(); });
    if (t.ok()) thread_ = std::move(*t);
}

void Notifier::post(std::function<void()> fn) {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        tasks_.push_back(std::move(fn));
    }
    cv_.notify_one();
}

void Notifier::stop() {
    {
        std::lock_guard lk(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
        // A task may itself lead to stop(); joining its own thread there would never return, so
        // the thread is let go instead.
        if (on_thread())
            thread_.detach();
        else
            thread_.join();
    }
}

void Notifier::run() {
    id_.store(std::this_thread::get_id());
    std::unique_lock lk(mu_);
    for (;;) {
        cv_.wait(lk, [&] { return stopping_ || !tasks_.empty(); });
        // Awake with an empty queue means stopping: tasks queued before stop() still run, and
        // post() drops those that come after it.
        if (tasks_.empty()) return;
        auto fn = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        fn();
        // The task is destroyed while mu_ is free: a destructor of something it captured could
        // call post(), which would deadlock under the lock.
        fn = nullptr;
        lk.lock();
    }
}

// ---------------------------------------------------------------------------------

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
    // Clamped before it is narrowed, so that 258 channels do not wrap round to 2; the check below
    // tests the count as it was given.
    pa_sample_spec ss{*f, rate, static_cast<std::uint8_t>(std::min<std::uint16_t>(channels, 255))};
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&ss)) return std::nullopt;
    return ss;
}

std::optional<MonoTime> pulse_read_time(pa_stream* s, MonoTime now) {
    pa_usec_t usec = 0;
    int negative = 0;
    // None until libpulse has timing data for the stream. A latency of 30 ms gives now - 30 ms;
    // one of 5 ms flagged negative gives now + 5 ms.
    if (pa_stream_get_latency(s, &usec, &negative) != 0) return std::nullopt;
    const auto lat = std::chrono::microseconds(static_cast<std::int64_t>(usec));
    return negative ? now + lat : now - lat;
}

std::optional<HeardAt> pulse_heard_at(const pa_timing_info& ti, const pa_sample_spec& spec, MonoTime now,
                                      std::chrono::system_clock::time_point wall_now) {
    const std::size_t frame_bytes = pa_frame_size(&spec);
    if (ti.write_index_corrupt || frame_bytes == 0) return std::nullopt;
    const std::chrono::system_clock::time_point made{std::chrono::seconds(ti.timestamp.tv_sec) +
                                                      std::chrono::microseconds(ti.timestamp.tv_usec)};
    const auto age = wall_now - made;
    // The report is stamped by the wall clock, which can be set while the stream runs. An age
    // outside this range cannot be trusted to place the report on the monotonic clock.
    if (age < -std::chrono::seconds(1) || age > std::chrono::seconds(10)) return std::nullopt;
    const auto lead = std::chrono::microseconds(static_cast<std::int64_t>(ti.source_usec)) -
                      std::chrono::microseconds(static_cast<std::int64_t>(ti.sink_usec));
    HeardAt h;
    // At 48000 Hz with 8-byte frames, a write index of 384000 is frame 48000; with a source
    // latency of 10 ms and a sink latency of 30 ms the lead is -20 ms, so frame 47040 is the one
    // heard.
    h.frame = ti.write_index / static_cast<std::int64_t>(frame_bytes) + frames_in(lead, spec.rate);
    h.at = now - std::chrono::duration_cast<std::chrono::nanoseconds>(age);
    return h;
}

std::int64_t frames_in(std::chrono::nanoseconds d, std::uint32_t rate) {
    // In 64 bits the product would overflow after some 53 hours at 48000 Hz. The division cuts
    // towards zero, for negative durations too.
    return static_cast<std::int64_t>(static_cast<__int128>(d.count()) * rate / 1'000'000'000);
}

std::chrono::nanoseconds time_of_frames(std::int64_t frames, std::uint32_t rate) {
    // Also cut towards zero, so a round trip can lose a frame: one frame at 48000 Hz is 20833 ns,
    // which frames_in() turns into 0. The rate must not be 0.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<__int128>(frames) * 1'000'000'000 / rate));
}

// ---------------------------------------------------------------------------------
// The model.

PulseSound::Core::Engine* PulseSound::Core::engine_of(AudioObjectID device, IOProcID id) {
    auto a = aggregates.find(device);
    if (a == aggregates.end()) return nullptr;
    auto p = a->second.procs.find(id);
    // The map keeps ownership; the pointer is good only while the entry stays.
    return p == a->second.procs.end() ? nullptr : p->second.get();
}

AudioObjectID PulseSound::Core::id_for(const std::string& key) {
    auto [it, fresh] = device_ids.try_emplace(key, 0);
    // A key seen before keeps its number, so a device that goes and returns under the same key is
    // the same object to callers.
    if (fresh) it->second = next_object++;
    return it->second;
}

AudioObjectID PulseSound::Core::object_for(std::int32_t pid) {
    auto [it, fresh] = pid_objects.try_emplace(pid, 0);
    if (fresh) {
        it->second = next_object++;
        // Both directions are filled together, and the number comes from the counter id_for()
        // uses, so a process and a device never share one.
        object_pids[it->second] = pid;
    }
    return it->second;
}

const PulseSound::Core::Sink* PulseSound::Core::sink_by_id(AudioObjectID id) const {
    for (const auto& [i, s] : sinks)
        if (s.id == id) return &s;
    return nullptr;
}

const PulseSound::Core::Source* PulseSound::Core::source_by_id(AudioObjectID id) const {
    for (const auto& [i, s] : sources)
        if (s.id == id) return &s;
    return nullptr;
}

AudioObjectID PulseSound::Core::default_sink_id() const {
    // The default's name may match no known sink; the first one in the map then stands in.
    for (const auto& [i, s] : sinks)
        if (s.name == default_sink) return s.id;
    return sinks.empty() ? kAudioObjectUnknown : sinks.begin()->second.id;
}

AudioObjectID PulseSound::Core::default_source_id() const {
    // Monitors are passed over even when the server's default is one: they carry what a sink
    // plays, not an input.
    for (const auto& [i, s] : sources)
        if (!s.monitor && s.name == default_source) return s.id;
    for (const auto& [i, s] : sources)
        if (!s.monitor) return s.id;
    return kAudioObjectUnknown;
}

void PulseSound::Core::notify(std::initializer_list<std::uint32_t> properties) {
    // Copied under mu and posted after it is released. The shared pointer keeps a function alive
    // if its listener is removed before the call runs, so a call can still arrive after the
    // removal.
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

// ---------------------------------------------------------------------------------
// The connection.

void PulseSound::Core::list_done() {
    std::lock_guard lk(mu);
    // The test for zero keeps a surplus call from taking the count below it; synced is set when
    // the last awaited list is in.
    if (pending_lists > 0 && --pending_lists == 0) synced = true;
    pa_threaded_mainloop_signal(loop, 0);
}

bool PulseSound::Core::wait_for(const std::function<bool()>& done) {
    struct Flag {
        pa_threaded_mainloop* loop;
        bool expired = false;
    } flag{loop};
    // The caller holds the loop's lock, which the wait below releases while it sleeps, and is not
    // on the loop's thread, which has to run the timer. `done` is tested again after each wakeup,
    // as any signal on the loop ends a wait.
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
    // Freed before `flag` leaves the stack, since the timer's callback writes to it.
    api->time_free(ev);
    return done();
}

void PulseSound::Core::connect_locked() {
    drop_context();
    {
        std::lock_guard lk(mu);
        // Noted before the attempt, so that a failed one also counts towards kReconnectEvery.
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
    // Without a server running this fails rather than starting one.
    if (pa_context_connect(ctx, opt.server.empty() ? nullptr : opt.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        std::lock_guard lk(mu);
        error = pa_strerror(pa_context_errno(ctx));
        drop_context();
        return;
    }
    // wait_for() gives up the loop's lock while it sleeps, so ctx may be replaced or dropped
    // meanwhile; the comparison with `mine` notices that.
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
        // An error already set while waiting says more than this one and is kept.
        if (!error) error = "the sound server did not answer";
        ready = false;
    }
    // The context goes; what it knew goes with it.
    drop_context();
}

void PulseSound::Core::drop_context() {
    if (!ctx) return;
    pa_context* c = ctx;
    // Cleared, and the callbacks taken off, before the disconnect: that changes the context's
    // state and would otherwise call back into on_context_state().
    ctx = nullptr;
    pa_context_set_state_callback(c, nullptr, nullptr);
    pa_context_set_subscribe_callback(c, nullptr, nullptr);
    pa_context_disconnect(c);
    pa_context_unref(c);
}

void PulseSound::Core::ensure_connected() {
    if (ready.load()) return;
    {
        std::lock_guard lk(mu);
        if (last_attempt && opt.clock->now() - *last_attempt < kReconnectEvery) return;
    }
    LoopLock lock(loop);
    // Another thread may have connected while this one waited for the lock, so ready is read
    // again.
    if (!lock.can_wait() || shut || ready.load()) return;
    connect_locked();
    if (ready.load()) notify({kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                              kAudioHardwarePropertyDefaultOutputDevice});
}

PulseSound::Core::~Core() {
    // Freeing the loop ends and joins its thread, so the last reference must not be dropped on
    // that thread.
    if (loop) pa_threaded_mainloop_free(loop);
}

}  // namespace vantle::platform::pulse
