// Where one monitor stream's fragments go on a tap's timeline (the frames of the capture
// clock from the tap's origin, TapMix).
//
// The sound server reports now and then which frame of the stream is heard at which
// moment (its timing reports: how far it has written, the sink's latency, and when).
// Each fragment goes where those reports put it, whenever it arrives: a fragment that
// comes late (the daemon's sound thread waited for a core, or was stopped) loses only
// what lies in blocks the tap has handed on already, and the fragments after it are in
// their places again. Between reports the fragments follow each other by count, and the
// count is bent towards the reports a frame at a time (one frame repeated or left out
// in ten milliseconds at most): the server's clock, which runs a little fast or slow
// against the capture clock (a few hundred parts in a million), never adds up, and the
// reports' own jitter (ten milliseconds or so, averaged over several reports) tears no
// seams into the sound. A report far from the others (the stream paused, the sink went
// quiet, an underrun) counts once a second one agrees; then the stream is placed afresh
// where they say, and after a pause in the fragments' arrivals they wait for a fresh
// report before they are placed.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {

class MonitorTimeline {
public:
    // A report this far from the estimate is a step of the stream's time (or a fault):
    // it counts once a second report agrees with it.
    static constexpr std::int64_t kStep = TapMix::kRate / 20;
    // A placement this far from where the count puts the next fragment jumps there
    // rather than bending the count.
    static constexpr std::int64_t kSeam = TapMix::kRate / 50;
    // The count is bent by at most one frame in this many.
    static constexpr std::int64_t kBendEvery = TapMix::kBlockFrames;
    // How long fragments wait in the server's queue for its first report, and for a
    // fresh one after a pause in their arrivals; after that they are placed by what is
    // known (without any report: as they arrived).
    static constexpr std::int64_t kWaitForFirstReport = TapMix::kRate;
    static constexpr std::int64_t kWaitAfterPause = TapMix::kRate / 10;

    // The server's word: the stream's frame `frame` is heard at timeline frame `at`, the
    // moment of the report. True when the report departs from the estimate and waits
    // for a second one: the caller asks the server for another at once.
    bool report(std::int64_t frame, std::int64_t at);

    // Whether the fragment of `frames` frames at the head of the stream's queue, there by
    // timeline frame `now`, should stay there for now: before the stream's first report,
    // and after a pause in its arrivals until a report made since then says where the
    // stream is (did it pause, its time moved on; did the daemon's sound thread, it came
    // late). `ask`: the caller asks the server for a report now.
    struct Hold {
        bool wait = false;
        bool ask = false;
    };
    Hold hold(std::int64_t frames, std::int64_t now);

    // What placing one fragment cost: frames left out because their blocks were handed
    // on already (late) or lie past the tap's ring (early), and whether the stream was
    // placed afresh (a seam).
    struct Placed {
        std::int64_t late = 0;
        std::int64_t early = 0;
        bool moved = false;
    };
    // Places the stream's next `frames` interleaved stereo frames, which arrived by
    // timeline frame `arrived`, into `mix`. Allocates nothing.
    Placed place(TapMix& mix, const float* samples, std::int64_t frames, std::int64_t arrived);

    // A hole the server reported: the next fragment follows it.
    void skip(std::int64_t frames) { count_ += frames; }

private:
    std::int64_t count_ = 0;  // the stream's frames so far, holes included
    bool known_ = false;      // a report came
    double offset_ = 0;       // timeline frame minus stream frame, from the reports
    std::optional<double> pending_;  // a report far from offset_, until a second one decides
    std::optional<std::int64_t> held_since_;  // when the fragment at the head began to wait
    bool settled_ = false;    // a report made since then agreed, or a step was confirmed
    bool placed_ = false;
    std::int64_t next_ = 0;  // where the next fragment goes when it follows on
    FramePlacer arrival_;    // when the fragments arrive
};

}  // namespace vantle::platform::pulse
