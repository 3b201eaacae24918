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
    // The first report made since a pause in the arrivals says where the stream went on
    // (the pause already told that it may have moved): it is taken as it is once it lies
    // more than a block from the estimate, with no second report to wait for.
    const bool after_pause = resumed_ && at >= *resumed_;
    if (after_pause) resumed_.reset();
    if (!known_ || (after_pause && std::abs(seen - offset_) > static_cast<double>(TapMix::kBlockFrames))) {
        fresh_ = after_pause;
        known_ = true;
        offset_ = seen;
        pending_.reset();
        return false;
    }
    if (std::abs(seen - offset_) <= step) {
        offset_ += (seen - offset_) * kReportWeight;
        pending_.reset();
        return false;
    }
    if (pending_ && std::abs(seen - *pending_) <= step) {
        offset_ = seen;
        pending_.reset();
        return false;
    }
    pending_ = seen;
    return true;
}

MonitorTimeline::Hold MonitorTimeline::hold(std::int64_t frames, std::int64_t now) {
    if (!known_ && !placed_) {
        if (!held_since_) held_since_ = now;
        return Hold{now - *held_since_ < kWaitForFirstReport, false};
    }
    const bool pause = arrival_.anchored && now - frames - arrival_.next > kPauseAfter;
    if (!pause) return Hold{};
    if (!held_since_) {
        held_since_ = now;
        resumed_ = now - frames;
        return Hold{true, true};
    }
    // Until a report made since the pause came, or the wait is over.
    return Hold{resumed_ && now - *held_since_ < kWaitAfterPause, false};
}

std::int64_t MonitorTimeline::hand_on_limit(std::int64_t now) {
    if (overdue_ || (!placed_ && !opened_)) return kNoLimit;
    const std::int64_t from = placed_ ? next_ : *opened_;
    if (now - from > kMostLate) {
        overdue_ = true;
        return kNoLimit;
    }
    return from;
}

MonitorTimeline::Placed MonitorTimeline::place(TapMix& mix, const float* samples, std::int64_t frames,
                                               std::int64_t arrived) {
    Placed out;
    if (frames <= 0) return out;
    (void)arrival_.advance(arrived - frames, frames, kPauseAfter);
    held_since_.reset();
    // Without a report yet (the server gave none in time), the sound was heard as it came.
    const std::int64_t wanted = known_ ? count_ + std::llround(offset_) : arrived - frames;
    std::int64_t at = wanted;
    std::int64_t bend = 0;  // frames repeated (above 0) or left out (below) on the way
    if (placed_) {
        // Where a report after a pause moved the stream, it goes there at once.
        const std::int64_t seam = fresh_ ? 0 : kSeam;
        const std::int64_t off = wanted - next_;
        if (off > seam || off < -seam) {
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
    fresh_ = false;
    overdue_ = false;
    next_ = pos;
    count_ += frames;
    return out;
}

}  // namespace vantle::platform::pulse
