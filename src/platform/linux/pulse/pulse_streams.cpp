// The daemon's own streams on the server: reading a microphone, writing the chimes, and
// how either ends, starts and is dropped.
#include "platform/linux/pulse/pulse_streams.h"

#include <algorithm>
#include <cstring>

namespace vantle::platform::pulse {

namespace {

// Clears the stream's data callback (set with `set_data_callback`, its read or write
// one) and its state callback, disconnects it and lets it go.
void release_pa_stream(pa_stream*& s, void (*set_data_callback)(pa_stream*, pa_stream_request_cb_t, void*)) {
    if (!s) return;
    // The callbacks go first, because disconnecting changes the stream's state and would otherwise
    // call back into the state object that is letting it go.
    set_data_callback(s, nullptr, nullptr);
    pa_stream_set_state_callback(s, nullptr, nullptr);
    // Only a stream that is connected or connecting can be disconnected; one that was never
    // connected, failed or terminated just loses its reference.
    if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING)
        pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
}

// Ends the stream with `why` told to its owner, once it was handed to one.
template <class State>
void end_stream(State& st, PulseSound::Core& core, const char* why) {
    // The first end wins: a later one returns here, so its reason is dropped and the owner hears
    // of one error at most.
    if (st.ended) return;
    st.ended = true;
    st.playing = false;
    st.release_stream();
    auto self = st.self_ref.lock();
    // Before the stream is handed over, the failure goes back as the result of wait_stream_made,
    // so no callback is posted.
    if (!self || !st.built) return;
    // The error runs on the notifier, not here under the loop lock, because its owner may call
    // play() or drop the stream, and both take that lock. The captured `self` keeps the state
    // alive until then.
    core.notifier.post([self, text = std::string(why)] {
        std::lock_guard lk(self->error_mu);
        if (!self->dropped && self->error) self->error(text);
    });
}

// A capture or playback stream as the daemon holds it: both kinds keep the same state
// members and end and start the same way.
template <class State, class Base>
class PulseStream final : public Base {
public:
    explicit PulseStream(std::shared_ptr<State> st) : st_(std::move(st)) {}
    ~PulseStream() override {
        auto core = st_->core.lock();
        if (core) {
            // This lock ends with the block, before error_mu is taken below. Holding both could
            // deadlock with an error callback that holds error_mu and waits for the loop in
            // play().
            LoopLock lock(core->loop);
            st_->playing = false;
            st_->release_stream();
            st_->data = nullptr;
        }
        // No callback runs after this: an error under way finishes first (unless it is
        // the caller itself).
        if (core && core->notifier.on_thread()) {
            // On the notifier's own thread the error callback may be the caller and already hold
            // error_mu, which can't be locked twice.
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
        // The stream starts to flow once the server uncorks it; the reply is not awaited, so only
        // the handle of the operation is let go.
        if (pa_operation* op = pa_stream_cork(st_->s, 0, nullptr, nullptr)) pa_operation_unref(op);
        return Ok();
    }

private:
    std::shared_ptr<State> st_;
};

}  // namespace

template <class State>
Status wait_stream_made(PulseSound::Core& core, const LoopLock& lock, State& st) {
    // A caller that can't wait gets Ok while the stream may still be in creation; a later failure
    // then arrives through on_state.
    if (!lock.can_wait()) return Ok();
    core.wait_for([&] { return st.ended || !st.s || pa_stream_get_state(st.s) != PA_STREAM_CREATING; });
    // A stream still in creation when the wait gives up counts as failed too, since only READY
    // passes.
    if (st.ended || !st.s || pa_stream_get_state(st.s) != PA_STREAM_READY) {
        st.ended = true;
        st.release_stream();
        return Err(core.ready.load() ? kPulseDeviceGone : kPulseServerGone);
    }
    return Ok();
}

template <class State>
void keep_stream(std::vector<std::weak_ptr<State>>& live, const std::shared_ptr<State>& st) {
    // The list holds weak references, so dropped streams leave expired entries; clearing them on
    // each addition keeps it from growing.
    live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
    live.push_back(st);
    st->built = true;
}

// The header only declares these templates, so each state type used from another source file needs
// its instantiation here.
template Status wait_stream_made(PulseSound::Core&, const LoopLock&, PulseSound::Core::RecState&);
template Status wait_stream_made(PulseSound::Core&, const LoopLock&, PulseSound::Core::PlayState&);
template void keep_stream(std::vector<std::weak_ptr<PulseSound::Core::RecState>>&,
                          const std::shared_ptr<PulseSound::Core::RecState>&);
template void keep_stream(std::vector<std::weak_ptr<PulseSound::Core::PlayState>>&,
                          const std::shared_ptr<PulseSound::Core::PlayState>&);

std::unique_ptr<InputStream> pulse_input_stream(std::shared_ptr<PulseSound::Core::RecState> st) {
    return std::make_unique<PulseStream<PulseSound::Core::RecState, InputStream>>(std::move(st));
}

std::unique_ptr<OutputStream> pulse_output_stream(std::shared_ptr<PulseSound::Core::PlayState> st) {
    return std::make_unique<PulseStream<PulseSound::Core::PlayState, OutputStream>>(std::move(st));
}

// ---------------------------------------------------------------------------------
// An input stream (a microphone).

void PulseSound::Core::RecState::on_read(pa_stream* s, std::size_t, void* u) {
    auto* st = static_cast<RecState*>(u);
    auto core = st->core.lock();
    if (!core) return;
    for (;;) {
        const void* d = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &d, &n) < 0 || n == 0) return;
        const std::int64_t frames = static_cast<std::int64_t>(n / st->frame_bytes);
        // Bytes without data are a hole in the recording: the placer still counts its frames, and
        // it must be dropped like a fragment or the next peek would return it again.
        if (!d) {
            st->placer.skip(frames);
            pa_stream_drop(s);
            continue;
        }
        const MonoTime now = core->opt.clock->now();
        const std::uint32_t rate = st->config.sample_rate;
        // Without the server's timing, the fragment is taken to end now: 480 frames at 48000 Hz
        // started 10 ms ago.
        const MonoTime measured = pulse_read_time(s, now).value_or(now - time_of_frames(frames, rate));
        if (!st->origin_set) {
            st->origin = measured;
            st->origin_set = true;
        }
        // Positions are frames since the origin: a fragment measured 20 ms after it, at 48000 Hz,
        // asks for frame 960. The placer settles the frame actually used, given the tolerance.
        const std::int64_t at = st->placer.place(frames_in(measured - st->origin, rate), frames,
                                                 frames_in(kStampTolerance, rate));
        // Counting by frames can run ahead of the clock, so the stamp is capped at the present.
        const MonoTime stamp = std::min(now, st->origin + time_of_frames(at, rate));
        if (st->playing && st->data && frames > 0)
            st->data(InputData{st->config.format, d, static_cast<std::size_t>(frames) * st->config.channels,
                               AudioTimeStamp{stamp}});
        // The peeked memory is valid only until this drop, so the data callback has to run before
        // it.
        pa_stream_drop(s);
    }
}

void PulseSound::Core::RecState::on_state(pa_stream* s, void* u) {
    auto* st = static_cast<RecState*>(u);
    const auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY || state == PA_STREAM_CREATING) {
        if (auto core = st->core.lock()) pa_threaded_mainloop_signal(core->loop, 0);
        return;
    }
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    auto core = st->core.lock();
    if (!core) return;
    // Whether the context is still up tells a lost device from a lost server, as both end the
    // stream in the same states.
    const bool server_up = core->ctx && pa_context_get_state(core->ctx) == PA_CONTEXT_READY;
    st->end(*core, server_up ? kPulseDeviceGone : kPulseServerGone);
    // The signal follows end(), so a waiter in wait_stream_made wakes to find `ended` set.
    pa_threaded_mainloop_signal(core->loop, 0);
}

void PulseSound::Core::RecState::end(Core& core, const char* why) { end_stream(*this, core, why); }

void PulseSound::Core::RecState::release_stream() { release_pa_stream(s, &pa_stream_set_read_callback); }

// ---------------------------------------------------------------------------------
// An output stream (the chimes).

void PulseSound::Core::PlayState::on_write(pa_stream* s, std::size_t nbytes, void* u) {
    auto* st = static_cast<PlayState*>(u);
    while (nbytes >= st->frame_bytes) {
        void* d = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &d, &n) < 0 || !d) return;
        // The buffer may be larger or smaller than asked for, and only whole frames are written.
        // With 8-byte frames and 1004 bytes wanted, n becomes 1000, and the 4 left over end the
        // loop.
        n = std::min(n, nbytes);
        n -= n % st->frame_bytes;
        if (n == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        // Zeros go out while the stream isn't playing, and wherever the data callback leaves the
        // buffer unfilled.
        std::memset(d, 0, n);
        if (st->playing && st->data) {
            OutputData out{st->config.format, d, n / st->sample_bytes};
            st->data(out);
        }
        // The memory came from pa_stream_begin_write, so libpulse owns it and no free callback is
        // passed.
        if (pa_stream_write(s, d, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
        nbytes -= n;
    }
}

void PulseSound::Core::PlayState::on_state(pa_stream* s, void* u) {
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

void PulseSound::Core::PlayState::end(Core& core, const char* why) { end_stream(*this, core, why); }

// The setter must match the callback installed for this kind of stream, or on_write could still be
// called with a state that is gone.
void PulseSound::Core::PlayState::release_stream() { release_pa_stream(s, &pa_stream_set_write_callback); }

}  // namespace vantle::platform::pulse
