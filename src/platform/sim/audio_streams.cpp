// The streams of both kinds of device, microphones and outputs: how they are made,
// played, ended and dropped, and the clock that asks them for a block every 10 ms. What
// a block holds is the device's own part (audio_microphones.cpp, audio_outputs.cpp).
#include "platform/sim/audio.h"

#include <fmt/format.h>

#include "platform/sim/audio_core.h"

namespace vantle::platform::sim {

namespace {

using json::Json;
using audio_detail::Serial;
using audio_detail::block_frames;
using audio_detail::block_due;
using StreamKind = SimAudio::Core::StreamKind;

// What a stream's calls are named in the machine's call log (and for its faults), and
// its queue's label.
struct StreamCalls {
    const char* play;
    const char* drop;
    const char* queue;
};

StreamCalls stream_calls(StreamKind kind) {
    if (kind == StreamKind::Input) return {"play", "drop_input_stream", "input"};
    return {"output_play", "drop_output_stream", "output"};
}

// The handle of a stream of either kind, as its owner holds it.
template <class Handle>
class SimSoundStream final : public Handle {
public:
    SimSoundStream(std::weak_ptr<SimAudio::Core> core, std::shared_ptr<SimAudio::Core::Stream> s)
        : core_(std::move(core)), s_(std::move(s)) {}
    ~SimSoundStream() override {
        if (auto core = core_.lock()) {
            std::unique_lock lk(core->mu);
            (void)core->enter(lk, stream_calls(s_->kind).drop, Json{{"stream", s_->id}});
            s_->dropped = true;
            s_->playing = false;
        }
        s_->serial.drain();
    }
    Status play() override {
        auto core = core_.lock();
        if (!core) return Err("the machine is gone");
        std::unique_lock lk(core->mu);
        const char* op = stream_calls(s_->kind).play;
        if (OSStatus st = core->enter(lk, op, Json{{"stream", s_->id}}); st != kAudioNoError)
            return core->layer_error(op, st);
        // An input stream whose microphone went once is over; an output stream plays
        // while its output is there.
        const bool gone = s_->kind == StreamKind::Input ? s_->ended : !core->output_by_id(s_->device);
        if (gone) return Err(SimAudio::kDeviceGone);
        if (s_->playing) return Ok();
        s_->playing = true;
        s_->origin = core->clock->now();
        s_->blocks = 0;
        core->schedule_block(s_, block_due(s_->origin, 1, block_frames(s_->rate), s_->rate));
        return Ok();
    }

private:
    std::weak_ptr<SimAudio::Core> core_;
    std::shared_ptr<SimAudio::Core::Stream> s_;
};

}  // namespace

std::unique_ptr<InputStream> sim_input_stream(const std::shared_ptr<SimAudio::Core>& core,
                                              std::shared_ptr<SimAudio::Core::Stream> s) {
    return std::make_unique<SimSoundStream<InputStream>>(core, std::move(s));
}

std::unique_ptr<OutputStream> sim_output_stream(const std::shared_ptr<SimAudio::Core>& core,
                                                std::shared_ptr<SimAudio::Core::Stream> s) {
    return std::make_unique<SimSoundStream<OutputStream>>(core, std::move(s));
}

std::shared_ptr<SimAudio::Core::Stream> SimAudio::Core::add_stream(StreamKind kind, AudioObjectID device,
                                                                   std::uint32_t rate, std::uint16_t channels,
                                                                   SampleFormat format, StreamErrorCallback error) {
    auto s = std::make_shared<Stream>();
    s->kind = kind;
    s->device = device;
    s->rate = rate;
    s->channels = channels;
    s->format = format;
    s->error = std::move(error);
    s->id = next_stream++;
    s->serial = Serial::make(fmt::format("sim.audio.{}.{}", stream_calls(s->kind).queue, s->id));
    streams[s->id] = s;
    // The streams gone since the last one are forgotten.
    for (auto it = streams.begin(); it != streams.end();) it = it->second.expired() ? streams.erase(it) : std::next(it);
    return s;
}

void SimAudio::Core::end_streams(StreamKind kind, AudioObjectID device, const std::string& why) {
    for (auto& [id, w] : streams) {
        auto s = w.lock();
        if (!s || s->kind != kind || s->device != device || s->ended || s->dropped) continue;
        s->ended = true;
        s->playing = false;
        s->serial.queue->post([wc = weak_from_this(), s, why] {
            auto core = wc.lock();
            if (!core) return;
            {
                std::lock_guard lk(core->mu);
                if (s->dropped) return;
            }
            s->error(why);
        });
    }
}

void SimAudio::Core::schedule_block(const std::shared_ptr<Stream>& s, MonoTime due) {
    std::weak_ptr<Core> wc = weak_from_this();
    std::weak_ptr<Stream> ws = s;
    clock->schedule(due, [wc, ws]() -> LatchRef {
        auto core = wc.lock();
        auto st = ws.lock();
        if (!core || !st) return nullptr;
        return core->fire_block(st);
    });
}

LatchRef SimAudio::Core::fire_block(const std::shared_ptr<Stream>& s) {
    std::unique_lock lk(mu);
    if (closing || s->dropped || s->ended || !s->playing) return nullptr;
    const std::uint32_t frames = block_frames(s->rate);
    const std::uint64_t first = s->blocks * frames;
    ++s->blocks;
    schedule_block(s, block_due(s->origin, s->blocks + 1, frames, s->rate));
    return s->kind == StreamKind::Input ? capture_block(lk, s, first, frames) : play_block(lk, s, frames);
}

}  // namespace vantle::platform::sim
