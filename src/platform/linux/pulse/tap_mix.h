// The mix behind a process tap: the sound of several playback streams, each placed on
// one timeline by its own server time stamps, summed and handed on in 10 ms blocks
// once every stream has had time to deliver its part of them.
//
// Streams arrive at their own pace (each has its own fragments and latency) and may
// pause (a corked stream sends nothing), so the tap keeps its own pace instead: block k
// covers frames [k * 480, (k + 1) * 480) after the tap's origin and is handed on when its
// end lies kTapDelay in the past and every stream that plays has delivered its part of
// it, or kTapMostLate has passed (MonitorTimeline::hand_on_limit): on a busy machine the
// wait grows as far as the fragments are late, and shrinks back as they come in time.
// What a stream delivers for a block already handed on is dropped; a block nobody played
// is silence. Nothing here allocates after construction.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace vantle::platform::pulse {

// A tap hands a block on once its end is at least this far in the past: monitor streams
// deliver in fragments behind the sink's own rendering, so on a machine with cores to
// spare their parts are in by then.
inline constexpr auto kTapDelay = std::chrono::milliseconds(250);

class TapMix {
public:
    static constexpr std::uint32_t kRate = 48000;
    static constexpr std::uint32_t kChannels = 2;
    static constexpr std::int64_t kBlockFrames = kRate / 100;
    // Four seconds: the tap may hold two seconds back for late streams (kTapMostLate),
    // and a stream whose stamps run ahead of the tap by up to two more is kept.
    static constexpr std::int64_t kRingBlocks = 400;
    static constexpr std::int64_t kRingFrames = kBlockFrames * kRingBlocks;

    explicit TapMix(Clock::MonoTime origin) : origin_(origin), ring_(kRingFrames * kChannels, 0.0f) {}

    Clock::MonoTime origin() const { return origin_; }

    // The frame (from the origin, rounded down) at time `t`.
    std::int64_t frame_at(Clock::MonoTime t) const {
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count();
        const std::int64_t scaled = ns * (kRate / 1000);  // frames * 1e6
        return scaled >= 0 ? scaled / 1'000'000 : -((-scaled + 999'999) / 1'000'000);
    }
    Clock::MonoTime time_of(std::int64_t frame) const {
        return origin_ + std::chrono::nanoseconds(frame * 1'000'000 / (kRate / 1000));
    }
    // The first frame not handed on yet.
    std::int64_t next_frame() const { return next_block_ * kBlockFrames; }

    // Adds `frames` interleaved stereo frames whose first frame is frame `at`.
    void add(std::int64_t at, const float* samples, std::int64_t frames) {
        const std::int64_t lo = next_frame();
        const std::int64_t hi = lo + kRingFrames;
        std::int64_t from = std::max(at, lo);
        const std::int64_t to = std::min(at + frames, hi);
        while (from < to) {
            const std::int64_t slot = from % kRingFrames;
            const std::int64_t run = std::min(to - from, kRingFrames - slot);
            float* dst = ring_.data() + slot * kChannels;
            const float* src = samples + (from - at) * kChannels;
            for (std::int64_t i = 0; i < run * kChannels; ++i) dst[i] += src[i];
            from += run;
        }
    }

    // Hands on every block that ends at or before frame `upto`: `deliver(block, stamp)`
    // with kBlockFrames interleaved frames and the time of the block's first frame.
    // After a long stall only the ring's blocks are handed on, and the tap resumes at
    // `upto`.
    template <class Deliver>
    void deliver_until(std::int64_t upto, Deliver&& deliver) {
        if (upto < 0) return;
        const std::int64_t due = upto / kBlockFrames - next_block_;
        if (due <= 0) return;
        const std::int64_t count = std::min(due, kRingBlocks);
        for (std::int64_t i = 0; i < count; ++i) {
            float* block = ring_.data() + (next_block_ % kRingBlocks) * kBlockFrames * kChannels;
            deliver(static_cast<const float*>(block), time_of(next_frame()));
            std::memset(block, 0, sizeof(float) * kBlockFrames * kChannels);
            ++next_block_;
        }
        if (due > count) next_block_ = upto / kBlockFrames;
    }

private:
    Clock::MonoTime origin_;
    std::vector<float> ring_;
    std::int64_t next_block_ = 0;
};

// Where one stream's fragments go on a timeline of frames: contiguous from where the
// first one was measured, so that jitter in the server's timing moves nothing, and
// placed afresh when the measure and the count part by more than `tolerance` frames
// (the stream paused, or its clock drifted that far).
struct FramePlacer {
    bool anchored = false;
    std::int64_t next = 0;

    std::int64_t place(std::int64_t measured, std::int64_t frames, std::int64_t tolerance) {
        if (!anchored || measured - next > tolerance || next - measured > tolerance) {
            next = measured;
            anchored = true;
        }
        const std::int64_t at = next;
        next += frames;
        return at;
    }
    // A hole the server reported: the next fragment follows it.
    void skip(std::int64_t frames) { next += frames; }
    // Follows the count like place(), but is placed afresh only when the measure runs
    // ahead by more than `tolerance` (a pause: nothing came for a while), never when it
    // falls behind (a burst of fragments that were waiting); true when placed afresh.
    bool advance(std::int64_t measured, std::int64_t frames, std::int64_t tolerance) {
        const bool fresh = !anchored || measured - next > tolerance;
        if (fresh) {
            next = measured;
            anchored = true;
        }
        next += frames;
        return fresh;
    }
};

}  // namespace vantle::platform::pulse
