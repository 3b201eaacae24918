/*
 * Turns raw microphone blocks into finished sound, in place and in a fixed order: noise
 * suppression, gate, gain with limiter or soft knee, push-to-talk and mute, mono mix. The result
 * then goes to the level history and the voice sender. MicChain::process() reads its settings anew
 * at every block, so a change applies from the next one. Suppressor, gate and limiter carry state
 * from block to block, each behind its own mutex; the locks of the two consumers at the end are
 * only tried, so a busy one misses the block.
 */
#include "audio/mic_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "core/recording_session.h"
#include "core/log.h"

namespace vantle::audio {

MicLiveConfig& mic_live_config() {
    static MicLiveConfig config;
    return config;
}

PushToTalkKey& push_to_talk_key() {
    static PushToTalkKey key;
    return key;
}

MicLevelHistory& mic_level_history() {
    static MicLevelHistory history;
    return history;
}

VoiceSenderSlot& voice_sender_slot() {
    static VoiceSenderSlot slot;
    return slot;
}

// ---------------------------------------------------------------------------------
// Shared arithmetic.

std::int16_t round_to_sample(float value) {
    // These three tests must precede the cast, because converting NaN or an out-of-range float to
    // int is undefined.
    if (std::isnan(value)) return 0;
    if (value >= 32767.0f) return 32767;
    if (value <= -32768.0f) return -32768;
    // Truncate, then step away from zero when the dropped part is a half or more: exact
    // for every float (the difference to the truncated value is exact), and without a
    // library call, so the loops around it vectorise.
    int whole = static_cast<int>(value);
    const float rest = value - static_cast<float>(whole);
    // 2.5 leaves a rest of 0.5 and becomes 3, -2.5 becomes -3, and -2.4 stays -2.
    whole += static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
    return static_cast<std::int16_t>(whole);
}

namespace {

// The largest |s| of a frame over full scale, so -32768 gives 1.0.
float frame_peak(const std::int16_t* frame, std::size_t channels) {
    int largest = 0;
    for (std::size_t c = 0; c < channels; ++c) largest = std::max(largest, std::abs(static_cast<int>(frame[c])));
    return static_cast<float>(largest) / 32768.0f;
}

void scale_frame(std::int16_t* frame, std::size_t channels, float factor) {
    for (std::size_t c = 0; c < channels; ++c) frame[c] = round_to_sample(factor * static_cast<float>(frame[c]));
}

// A count of 0 is read as mono, so that the divisions by it are defined.
std::size_t at_least_one(std::uint16_t channels) { return channels == 0 ? 1 : channels; }

}  // namespace

// ---------------------------------------------------------------------------------
// Noise suppression.

Result<std::unique_ptr<MicFilter>> MicFilter::create() {
    auto suppressor = make_noise_suppressor();
    if (!suppressor) return std::move(suppressor).take_error();
    try {
        return std::make_unique<MicFilter>(std::move(*suppressor));
    } catch (const std::bad_alloc&) {
        return Err("Not enough memory for the noise suppressor.");
    }
}

MicFilter::MicFilter(std::unique_ptr<NoiseSuppressor> suppressor) : suppressor_(std::move(suppressor)) {
    // Between blocks fewer than one frame of values waits; during a block at most one
    // more frame than the block holds is added.
    ready_.resize(PREPARED_BLOCK_FRAMES + 2 * SUPPRESSION_FRAME);
}

// The suppressor takes only whole frames, so input gathers in pending_ and results queue in
// ready_, while each block gives back as many frames as it brought. If SUPPRESSION_FRAME were 480,
// a first block of 441 would come out silent; a second one completes a frame, of which 441 values
// go out and 39 wait. The delay stays below one suppression frame.
void MicFilter::process(std::span<std::int16_t> samples, std::uint16_t channels) {
    const std::size_t c = at_least_one(channels);
    if (samples.size() < c) return;
    const std::size_t frames = samples.size() / c;

    // Room for every value this block can add (a larger block than ever before grows
    // the queue once).
    const std::size_t waiting = ready_end_ - ready_begin_;
    // Moves the waiting values to the front so that the queue doesn't creep towards its end.
    // std::copy allows this overlap because the target begins before the source.
    if (ready_begin_ > 0) {
        std::copy(ready_.begin() + static_cast<std::ptrdiff_t>(ready_begin_),
                  ready_.begin() + static_cast<std::ptrdiff_t>(ready_end_), ready_.begin());
        ready_begin_ = 0;
        ready_end_ = waiting;
    }
    const std::size_t added = (pending_count_ + frames) / SUPPRESSION_FRAME * SUPPRESSION_FRAME;
    if (waiting + added > ready_.size()) ready_.resize(waiting + added);

    const float divisor = static_cast<float>(c);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* frame = samples.data() + f * c;
        float sum = 0.0f;
        for (std::size_t ch = 0; ch < c; ++ch) sum += static_cast<float>(frame[ch]);
        pending_[pending_count_++] = sum / divisor;
        if (pending_count_ == SUPPRESSION_FRAME) {
            suppressor_->process(std::span<float, SUPPRESSION_FRAME>(pending_));
            std::copy(pending_.begin(), pending_.end(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_end_));
            ready_end_ += SUPPRESSION_FRAME;
            pending_count_ = 0;
        }
    }

    // Runs after the whole block is taken in, so a frame completed late in the block already
    // serves its beginning and less silence is inserted.
    for (std::size_t f = 0; f < frames; ++f) {
        std::int16_t out = 0;
        if (ready_begin_ < ready_end_) out = round_to_sample(ready_[ready_begin_++]);
        std::int16_t* frame = samples.data() + f * c;
        for (std::size_t ch = 0; ch < c; ++ch) frame[ch] = out;
    }
}

// ---------------------------------------------------------------------------------
// Gate.

void NoiseGate::set_up(std::uint32_t new_rate, std::int32_t new_gate_db) {
    rate = new_rate;
    gate_db = new_gate_db;
    // -40 dB gives 0.01. The closing threshold lies about 6 dB lower, here 0.005, so a level
    // hovering around one value doesn't make the gate flutter.
    open_threshold = std::pow(10.0f, static_cast<float>(new_gate_db) / 20.0f);
    close_threshold = open_threshold * 0.5011872f;
    const float r = static_cast<float>(new_rate);
    // At 48000 Hz the gate takes 144 frames (3 ms) to open fully and 5760 (120 ms) to close, after
    // a hold of 9600 (200 ms). The floor of 1 keeps the divisions defined at a rate of 0.
    attack_step = 1.0f / std::max(r * 3.0f / 1000.0f, 1.0f);
    release_step = 1.0f / std::max(r * 120.0f / 1000.0f, 1.0f);
    hold_frames = static_cast<std::uint32_t>(std::max(r * 200.0f / 1000.0f, 1.0f));
    hold_left = 0;
    gain = 0.0f;
    state = State::Closed;
}

void NoiseGate::follow(std::uint32_t new_rate, std::int32_t new_gate_db) {
    // Called before every block, so only a first call or a changed value may reset; otherwise the
    // gate would fall shut at each block boundary.
    if (state == State::Unset || rate != new_rate || gate_db != new_gate_db) set_up(new_rate, new_gate_db);
}

void NoiseGate::process(std::span<std::int16_t> samples, std::uint16_t channels) {
    const std::size_t c = at_least_one(channels);
    const std::size_t frames = samples.size() / c;
    for (std::size_t f = 0; f < frames; ++f) {
        std::int16_t* frame = samples.data() + f * c;
        const float peak = frame_peak(frame, c);
        if (peak >= open_threshold) state = State::Open;
        bool up;
        // With a threshold of -40 dB, an open gate stays open at a peak of 0.007 and refills the
        // hold. At 0.004 the hold runs down with the gain still up; only when it reaches 0 does
        // the state close and the gain ramp down.
        if (state == State::Open && peak >= close_threshold) {
            hold_left = hold_frames;
            up = true;
        } else if (hold_left > 0) {
            --hold_left;
            up = state == State::Open;
        } else {
            state = State::Closed;
            up = false;
        }
        gain = up ? std::min(gain + attack_step, 1.0f) : std::max(gain - release_step, 0.0f);
        if (gain < 1.0f) scale_frame(frame, c, gain);
    }
}

// ---------------------------------------------------------------------------------
// Gain and limiter.

float mic_gain_factor(std::int32_t gain_db) {
    // The gain never attenuates: 0 dB and below give 1. 6 dB gives about 2, and everything from 24
    // dB up gives about 15.85.
    if (gain_db < 1) return 1.0f;
    return std::pow(10.0f, static_cast<float>(std::min(gain_db, 24)) / 20.0f);
}

void MicLimiter::set_up(std::uint32_t new_rate) {
    is_set_up = true;
    rate = new_rate;
    const float r = static_cast<float>(new_rate);
    // Recovery with a time constant of 150 ms: at 48000 Hz each frame covers about 1/7200 of the
    // distance to 1, so some 37% of it is left after 7200 frames.
    release = 1.0f - std::exp(-1.0f / std::max(r * 150.0f / 1000.0f, 1.0f));
    gain = 1.0f;
}

void MicLimiter::follow(std::uint32_t new_rate) {
    if (!is_set_up || rate != new_rate) set_up(new_rate);
}

void MicLimiter::process(std::span<std::int16_t> samples, std::uint16_t channels, float gain_factor) {
    const std::size_t c = at_least_one(channels);
    const std::size_t frames = samples.size() / c;
    for (std::size_t f = 0; f < frames; ++f) {
        std::int16_t* frame = samples.data() + f * c;
        const float p = gain_factor * frame_peak(frame, c);
        const float target = p > THRESHOLD ? THRESHOLD / p : 1.0f;
        // Recovery is gradual, but a reduction takes hold within the same frame, so p times the
        // gain doesn't pass THRESHOLD even on a sudden loud sound.
        gain = std::min(gain + (1.0f - gain) * release, target);
        const float total = gain_factor * gain;
        if (total != 1.0f) scale_frame(frame, c, total);
    }
}

void apply_soft_knee_gain(std::span<std::int16_t> samples, float gain_factor) {
    constexpr float KNEE = 0.89f;
    constexpr float ROOM = 0.11f;
    for (std::int16_t& s : samples) {
        float y = static_cast<float>(s) / 32768.0f * gain_factor;
        const float magnitude = std::fabs(y);
        // Up to 0.89 the signal stays linear; above, tanh squeezes the excess into the remaining
        // 0.11, so full scale is never exceeded. 1.0 becomes 0.89 + 0.11 × tanh(1) = 0.974.
        if (magnitude > KNEE) y = std::copysign(KNEE + ROOM * std::tanh((magnitude - KNEE) / ROOM), y);
        s = round_to_sample(y * 32768.0f);
    }
}

void mix_stereo_to_mono(std::span<std::int16_t> samples, std::uint16_t channels) {
    if (channels != 2 || samples.size() < 2) return;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const auto mixed = static_cast<std::int16_t>((static_cast<int>(samples[i]) + samples[i + 1]) / 2);
        samples[i] = mixed;
        samples[i + 1] = mixed;
    }
}

// ---------------------------------------------------------------------------------
// Level history.

bool MicLevelHistory::try_measure(std::span<const std::int16_t> block, std::uint32_t rate,
                                  std::uint16_t channels) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // A tenth of a second over all channels: 48000 Hz stereo gives 9600 samples. The count runs on
    // across blocks, so a window may span several of them.
    const std::uint64_t window = std::max<std::uint64_t>(std::uint64_t{rate / 10} * at_least_one(channels), 1);
    if (window != window_) {
        window_ = window;
        sum_ = 0;
        count_ = 0;
    }
    for (std::int16_t s : block) {
        const double v = s;
        sum_ += v * v;
        if (++count_ < window_) continue;
        const auto rms = static_cast<float>(std::sqrt(sum_ / static_cast<double>(count_)) / 32768.0);
        std::int32_t level = SILENT_LEVEL;
        // Stored in hundredths of a decibel: an RMS of 0.5 is -6.02 dB and gives -602; the floor
        // is -12000. The test keeps log10 away from 0.
        if (rms > 1e-9f) level = static_cast<std::int32_t>(100.0f * std::max(20.0f * std::log10(rms), -120.0f));
        const std::uint64_t n = written_.load(std::memory_order_relaxed);
        levels_[n % LEVEL_HISTORY_ENTRIES].store(level, std::memory_order_relaxed);
        // Published after the level itself, so a snapshot that reads this count with acquire also
        // sees the levels it covers.
        written_.store(n + 1, std::memory_order_release);
        sum_ = 0;
        count_ = 0;
    }
    return true;
}

void MicLevelHistory::reset() {
    std::lock_guard lock(mu_);
    window_ = 0;
    sum_ = 0;
    count_ = 0;
}

MicLevelHistory::Snapshot MicLevelHistory::snapshot() const {
    Snapshot snap;
    snap.written = written_.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < LEVEL_HISTORY_ENTRIES; ++i) snap.levels[i] = levels_[i].load(std::memory_order_relaxed);
    return snap;
}

// ---------------------------------------------------------------------------------
// Voice tap.

bool VoiceSenderSlot::fill(std::unique_ptr<MicBlockSink> sender) {
    std::lock_guard lock(mu_);
    if (sender_) return false;  // the refused sender is dropped on return, after the unlock
    sender_ = std::move(sender);
    return true;
}

void VoiceSenderSlot::clear() {
    // Declared outside the locked scope, so the sender is destroyed after the unlock and a slow
    // destructor doesn't block the slot.
    std::unique_ptr<MicBlockSink> dropped;
    {
        std::lock_guard lock(mu_);
        dropped = std::move(sender_);
    }
}

bool VoiceSenderSlot::holds_sender() {
    std::lock_guard lock(mu_);
    return sender_ != nullptr;
}

bool VoiceSenderSlot::try_offer(std::span<const std::int16_t> block) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || !sender_) return false;
    // The lock is held during the offer, so clear() can't destroy the sender in the middle of it.
    return sender_->offer(block);
}

// ---------------------------------------------------------------------------------
// The chain.

namespace {

// Whether push-to-talk lets through a block captured at `at_ms`: always when it is off,
// unbound or the keyboard tap does not run (the key could not be seen); else when the
// key was held at that time (pressed at or before it, and still held or released less
// than the tail before it). The block may arrive late: it is judged by when its sound
// was captured, not by the key's state when it arrives.
bool push_to_talk_passes(bool enabled, const PushToTalkKey& key, std::uint64_t at_ms) {
    if (!enabled || !key.bound.load() || !key.tap_running.load()) return true;
    const bool held = key.held.load();
    const std::uint64_t pressed = key.pressed_ms.load();
    const std::uint64_t released = key.released_ms.load();
    if (held && at_ms >= pressed) return true;
    if (released == 0) return false;
    // Captured before the press that this release ended.
    if (pressed != 0 && pressed <= released && at_ms < pressed) return false;
    // Also reached when the key is down again but the block is older than that press: with a
    // release at 8000 and a new press at 9000, a block from 8500 passes only if the tail is longer
    // than 500 ms.
    return at_ms < released + PUSH_TO_TALK_TAIL_MS;
}

std::unique_ptr<MicFilter> build_filter() {
    auto filter = MicFilter::create();
    if (!filter) {
        write_log_line(std::string("audio: noise suppression unavailable, the microphone passes unsuppressed: ") +
                       filter.error());
        return nullptr;
    }
    return std::move(*filter);
}

}  // namespace

MicChain::Links MicChain::process_links() {
    return Links{mic_live_config(), push_to_talk_key(), mic_muted(), mic_level_history(),
                 voice_sender_slot()};
}

MicChain::MicChain(Links links) : links_(links), filter_(build_filter()) {}

void MicChain::reset_noise_suppressor() {
    // Built before taking the lock, so process() waits for a swap at most, not for the allocation.
    std::unique_ptr<MicFilter> fresh = build_filter();
    {
        std::lock_guard lock(filter_mu_);
        filter_.swap(fresh);
    }
    // The old suppressor is freed here, outside the lock.
}

bool MicChain::has_noise_suppressor() {
    std::lock_guard lock(filter_mu_);
    return filter_ != nullptr;
}

void MicChain::process(std::span<std::int16_t> block, std::uint64_t at_ms) {
    if (block.empty()) return;
    MicLiveConfig& cfg = links_.config;
    const std::uint32_t rate = cfg.sample_rate.load();
    const std::uint16_t live_channels = cfg.channels.load();
    const auto channels = static_cast<std::uint16_t>(at_least_one(live_channels));

    if (cfg.noise_suppression.load() && rate == NOISE_SUPPRESSION_RATE) {
        std::lock_guard lock(filter_mu_);
        if (filter_) filter_->process(block, channels);
    }

    if (cfg.noise_gate.load()) {
        std::lock_guard lock(gate_mu_);
        gate_.follow(rate, cfg.gate_db.load());
        gate_.process(block, channels);
    }

    const std::int32_t gain_db = cfg.gain_db.load();
    const float gain_factor = mic_gain_factor(gain_db);
    // The limiter applies the gain itself, so only one of the two branches may run. It also works
    // at 0 dB, where the soft knee is left out.
    if (cfg.limiter.load()) {
        std::lock_guard lock(limiter_mu_);
        limiter_.follow(rate);
        limiter_.process(block, channels, gain_factor);
    } else if (gain_db >= 1) {
        apply_soft_knee_gain(block, gain_factor);
    }

    // Silence is written instead of dropping the block, so its length and place in time stay. This
    // comes after the filters, whose state keeps following the signal while nothing is let
    // through.
    if (!push_to_talk_passes(cfg.push_to_talk.load(), links_.push_to_talk, at_ms)) {
        std::fill(block.begin(), block.end(), std::int16_t{0});
    } else if (links_.muted.load()) {
        std::fill(block.begin(), block.end(), std::int16_t{0});
    } else if (cfg.mono.load()) {
        mix_stereo_to_mono(block, live_channels);
    }

    if (cfg.level_history_on.load() && cfg.level_sample_rate.load() != 0 && cfg.level_channels.load() != 0)
        (void)links_.level_history.try_measure(block, rate, channels);

    if (cfg.voice_tap_on.load()) (void)links_.voice.try_offer(block);
}

MicChain& recording_mic_chain() {
    static MicChain chain(MicChain::process_links());
    return chain;
}

}  // namespace vantle::audio
