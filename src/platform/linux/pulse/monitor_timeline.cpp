#include "platform/linux/pulse/monitor_timeline.h"

#include <algorithm>
#include <cmath>

namespace vantle::platform::pulse {

namespace {

// Each report that agrees with the estimate moves it by this share of the difference:
// the reports' jitter averages out while a drift of the server's clock is followed
// within a few reports.
constexpr double kReportWeight = 0.25;
// A stream whose fragments stopped coming for this long past their count paused, or the
// daemon's sound thread did.
constexpr std::int64_t kPauseAfter = TapMix::kRate / 10;

}  // namespace

bool MonitorTimeline::report(std::int64_t frame, std::int64_t at) {
    const double seen = static_cast<double>(at - frame);
    const double step = static_cast<double>(kStep);
    bool ask = false;
    if (!known_) {
        known_ = true;
        offset_ = seen;
    } else if (std::abs(seen - offset_) <= step) {
        offset_ += (seen - offset_) * kReportWeight;
        pending_.reset();
    } else if (pending_ && std::abs(seen - *pending_) <= step) {
        offset_ = seen;
        pending_.reset();
    } else {
        pending_ = seen;
        ask = true;
    }
    if (!ask && held_since_ && at >= *held_since_) settled_ = true;
    return ask;
}

MonitorTimeline::Hold MonitorTimeline::hold(std::int64_t frames, std::int64_t now) {
    if (!known_ && !placed_) {
        if (!held_since_) held_since_ = now;
        return Hold{now - *held_since_ < kWaitForFirstReport, false};
    }
    const bool pause = arrival_.anchored && now - frames - arrival_.next > kPauseAfter;
    if (!pause || settled_) return Hold{};
    if (!held_since_) {
        held_since_ = now;
        return Hold{true, true};
    }
    return Hold{now - *held_since_ < kWaitAfterPause, false};
}

MonitorTimeline::Placed MonitorTimeline::place(TapMix& mix, const float* samples, std::int64_t frames,
                                               std::int64_t arrived) {
    Placed out;
    if (frames <= 0) return out;
    (void)arrival_.advance(arrived - frames, frames, kPauseAfter);
    held_since_.reset();
    settled_ = false;
    // Without a report yet (the server gave none in time), the sound was heard as it came.
    const std::int64_t wanted = known_ ? count_ + std::llround(offset_) : arrived - frames;
    std::int64_t at = wanted;
    std::int64_t bend = 0;  // frames repeated (above 0) or left out (below) on the way
    if (placed_) {
        const std::int64_t off = wanted - next_;
        if (off > kSeam || off < -kSeam) {
            out.moved = true;
        } else {
            at = next_;
            bend = std::clamp(off, -frames / kBendEvery, frames / kBendEvery);
        }
    }
    const std::int64_t lo = mix.next_frame();
    const std::int64_t hi = lo + TapMix::kRingFrames;
    constexpr std::int64_t ch = TapMix::kChannels;
    std::int64_t pos = at;
    std::int64_t from = 0;
    for (std::int64_t i = 0; i < std::abs(bend); ++i, from += kBendEvery) {
        if (bend > 0) {
            mix.add(pos++, samples + from * ch, 1);
            mix.add(pos, samples + from * ch, kBendEvery);
            pos += kBendEvery;
        } else {
            mix.add(pos, samples + (from + 1) * ch, kBendEvery - 1);
            pos += kBendEvery - 1;
        }
    }
    mix.add(pos, samples + from * ch, frames - from);
    pos += frames - from;
    out.late = std::clamp(lo - at, std::int64_t{0}, pos - at);
    out.early = std::clamp(pos - hi, std::int64_t{0}, pos - at);
    placed_ = true;
    next_ = pos;
    count_ += frames;
    return out;
}

}  // namespace vantle::platform::pulse
