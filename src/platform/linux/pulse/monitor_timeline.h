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
// seams into the sound. A report far from the others (the sink went quiet, an underrun,
// a fault) counts once a second one agrees; then the stream is placed afresh where they
// say. After a pause in the fragments' arrivals (the stream was corked, as games do
// when they are silent, or the daemon's sound thread waited) they wait for a fresh
// report, and the first report made since the pause places the stream where it says,
// within a block: the pause is the first witness that the stream's time may have moved,
// the report the second, and the reports made during the pause, which name the frame
// it stopped at, said nothing of where it goes on.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "platform/audio.h"
#include "platform/linux/pulse/tap_mix.h"

namespace vantle::platform::pulse {

// When a monitor asks the server for a timing report beyond those the server sends by
// itself (libpulse's automatic ones, every 1.5 s at most once a stream runs), on the
// tap's timeline. At most one ask in kEvery, so that reports which keep departing from
// each other never turn into a stream of asks; an ask that comes sooner waits for that
// time to pass (the tap's next tick makes it) rather than being dropped, so a report that
// waits for a second one is decided within a tenth of a second, not at the server's next
// report of its own. An ask for a fragment held after a pause in the arrivals is made at
// once whatever the last one: the fragment cannot wait long (kWaitAfterPause), and there
// is one such ask a pause, which takes a tenth of a second of silence to tell.
//
// An ask counts as made only once it was sent (libpulse sends none for a stream that is
// not ready): until then it waits, and the next tick makes it again, at once if it was
// wanted so. An ask that was not sent never reached the server, so trying it again each
// tick costs the server nothing.
class TimingAsks {
public:
    static constexpr std::int64_t kEvery = TapMix::kRate / 10;

    // An ask wanted at timeline frame `now`. `send()` asks the server, when the limit lets
    // the ask go now, and says whether the server took it.
    template <class Send>
    void want(std::int64_t now, bool at_once, Send&& send) {
        waiting_ = true;
        urgent_ = urgent_ || at_once;
        due(now, send);
    }
    // Makes an ask that had to wait, if it may go at `now`, through `send()` as above.
    template <class Send>
    void due(std::int64_t now, Send&& send) {
        if (!waiting_ || !(urgent_ || !last_ || now - *last_ >= kEvery) || !send()) return;
        waiting_ = urgent_ = false;
        last_ = now;
    }

private:
    std::optional<std::int64_t> last_;  // when the server last took an ask
    bool waiting_ = false;              // an ask waits for its time, or for the server to take it
    bool urgent_ = false;               // that ask goes at once whatever the last one
};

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
    // for a second one: the caller asks the server for another (TimingAsks).
    bool report(std::int64_t frame, std::int64_t at);

    // Whether the fragment of `frames` frames at the head of the stream's queue, there by
    // timeline frame `now`, should stay there for now: before the stream's first report,
    // and after a pause in its arrivals until a report made since then says where the
    // stream is (did it pause, its time moved on; did the daemon's sound thread, it came
    // late). `ask`: the caller asks the server for a report at once (TimingAsks, at once).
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

    // The stream's monitor was opened at timeline frame `at`: its first fragment begins
    // there or later.
    void opened(std::int64_t at) { opened_ = at; }

    // How long the tap holds its most late block back for sound on its way.
    static constexpr std::int64_t kMostLate = TapMix::kRate * kTapMostLate.count() / 1000;
    static constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();
    // While the stream plays (it is not corked), the first frame of the tap's timeline
    // that its next fragment may still fill, at timeline frame `now`: the tap hands on
    // no block past it, so that a fragment that comes late (the server or the daemon's
    // sound thread waited for a core) still finds its time open. kNoLimit when the tap
    // need not wait: the stream was never opened, or it kept the tap waiting for
    // kMostLate (it stopped without saying so): the tap waits for it again once its next
    // fragment came.
    std::int64_t hand_on_limit(std::int64_t now);

private:
    std::int64_t count_ = 0;  // the stream's frames so far, holes included
    bool known_ = false;      // a report came
    double offset_ = 0;       // timeline frame minus stream frame, from the reports
    std::optional<double> pending_;  // a report far from offset_, until a second one decides
    std::optional<std::int64_t> held_since_;  // when the fragment at the head began to wait
    // After a pause in the arrivals, until a report made since then places the stream:
    // the earliest moment such a report may be made (when the first fragment since the
    // pause began to be heard at the latest).
    std::optional<std::int64_t> resumed_;
    bool fresh_ = false;      // that report moved the stream: the next fragment goes where it says
    bool placed_ = false;
    std::int64_t next_ = 0;  // where the next fragment goes when it follows on
    FramePlacer arrival_;    // when the fragments arrive
    std::optional<std::int64_t> opened_;  // when the monitor was opened
    bool overdue_ = false;   // the stream kept the tap waiting too long; until its next fragment
};

}  // namespace vantle::platform::pulse
