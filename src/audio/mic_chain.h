// The microphone's processing chain. Every block the recording microphone delivers
// passes, in this order: noise suppression (48 kHz only), noise gate, limiter or
// soft-knee gain, push-to-talk, mute, mono mix, then two taps (the level history for
// streamer mode and a copy for voice commands). The microphone input then stores the
// block in the microphone track.
//
// Blocks are interleaved signed 16-bit samples, processed in place. A frame is one
// sample per channel; the stages that work per frame touch only whole frames and leave
// the samples of a trailing partial frame as they are.
//
// The microphone test runs the same suppression, gate, gain and mono stages with
// states of its own: `MicFilter`, `NoiseGate`, `MicLimiter`, `apply_soft_knee_gain` and
// `mix_stereo_to_mono` are public for that.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/noise_suppressor.h"
#include "util/result.h"

namespace vantle::audio {

// Noise suppression runs only on a microphone at exactly this rate.
inline constexpr std::uint32_t NOISE_SUPPRESSION_RATE = NoiseSuppressor::RATE;
// Values per suppressed frame.
inline constexpr std::size_t SUPPRESSION_FRAME = NoiseSuppressor::FRAME_VALUES;
// The microphone stays open this long after the push-to-talk key is let go.
inline constexpr std::uint64_t PUSH_TO_TALK_TAIL_MS = 200;
// Entries of the level history, each one 100 ms of sound.
inline constexpr std::size_t LEVEL_HISTORY_ENTRIES = 64;
// The level of silence in the history, hundredths of a dB.
inline constexpr std::int32_t SILENT_LEVEL = -12000;

// ---------------------------------------------------------------------------------
// The live values the chain reads on every block. Each is an atomic of its own; a
// change takes effect on the next block (or the next stage of the running one).
struct MicLiveConfig {
    // The running stream, set when the microphone opens (0 = none yet).
    std::atomic<std::uint32_t> sample_rate{0};
    std::atomic<std::uint16_t> channels{0};
    // From the settings, stored by the settings application.
    std::atomic<bool> noise_suppression{false};
    std::atomic<bool> noise_gate{false};
    std::atomic<std::int32_t> gate_db{-45};  // gate threshold, dBFS
    std::atomic<bool> limiter{false};
    std::atomic<std::int32_t> gain_db{0};  // only 1 to 24 has an effect
    std::atomic<bool> mono{false};
    std::atomic<bool> push_to_talk{false};
    // Streamer mode wants the level history.
    std::atomic<bool> level_history_on{false};
    // The voice listener wants copies of the blocks.
    std::atomic<bool> voice_tap_on{false};
    // The rate for which the user was last warned that suppression needs 48 kHz.
    std::atomic<std::uint32_t> last_warned_rate{0};
    // Copies of `sample_rate` and `channels` for the voice listener and for the level
    // history; the microphone input keeps them equal to the fields above.
    std::atomic<std::uint32_t> voice_sample_rate{0};
    std::atomic<std::uint16_t> voice_channels{0};
    std::atomic<std::uint32_t> level_sample_rate{0};
    std::atomic<std::uint16_t> level_channels{0};
};
MicLiveConfig& mic_live_config();

// ---------------------------------------------------------------------------------
// The push-to-talk key as the chain sees it. Process-wide; the hotkey code writes it:
// - `bound`: hotkey registration sets it when it binds the push-to-talk key (which
//   it does only while push-to-talk is enabled) and clears it when it unbinds it;
// - `held`: the keyboard event tap and the gamepad listener set it on the press of the
//   bound key or button and clear it on its release;
// - `pressed_ms`: on that press (not on its repeats) they store the process-clock time
//   in milliseconds, before `held` (at least 1; 0 means never pressed);
// - `released_ms`: on that release they store the process-clock time in milliseconds
//   (at least 1; 0 means never released);
// - `tap_running`: the keyboard tap's supervisor sets it while a tap runs in either of
//   its modes (listen-only or filtering) and clears it when none does.
// Push-to-talk gates the microphone only while all of `bound`, `tap_running` and the
// live `push_to_talk` flag hold; otherwise the sound passes.
struct PushToTalkKey {
    std::atomic<bool> bound{false};
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> pressed_ms{0};
    std::atomic<std::uint64_t> released_ms{0};
    std::atomic<bool> tap_running{false};
};
PushToTalkKey& push_to_talk_key();

// ---------------------------------------------------------------------------------
// Stages.

// Rounds to the nearest integer, halves away from zero, and saturates to the 16-bit
// range; NaN gives 0.
std::int16_t round_to_sample(float value);

// The noise-suppression stage: mixes each frame to mono, runs the suppressor on every
// 480 values collected and writes the suppressed values back in the order they came
// out, the same value into every channel of a frame. While fewer values are ready than
// a block has frames (at the start), the rest of that block is silence, so the output
// lags the input by less than one suppressor frame.
class MicFilter {
public:
    // Blocks up to this many frames never make `process` allocate; larger ones grow the
    // queue once.
    static constexpr std::size_t PREPARED_BLOCK_FRAMES = 8192;

    static Result<std::unique_ptr<MicFilter>> create();
    explicit MicFilter(std::unique_ptr<NoiseSuppressor> suppressor);

    // In place; `channels` is taken as at least 1. A slice shorter than one frame is
    // left alone.
    void process(std::span<std::int16_t> samples, std::uint16_t channels);

    // Mono values collected since the last suppressed frame (0 to 479 between blocks).
    std::size_t pending_values() const { return pending_count_; }
    // Suppressed values not written out yet.
    std::size_t ready_values() const { return ready_end_ - ready_begin_; }

private:
    std::array<float, SUPPRESSION_FRAME> pending_{};
    std::size_t pending_count_ = 0;
    // Suppressed values waiting, in [ready_begin_, ready_end_).
    std::vector<float> ready_;
    std::size_t ready_begin_ = 0;
    std::size_t ready_end_ = 0;
    std::unique_ptr<NoiseSuppressor> suppressor_;
};

// The noise gate: opens when a frame peaks at the threshold, closes 6 dB lower after a
// 200 ms hold, with a 3 ms attack and a 120 ms release. Arithmetic in f32.
struct NoiseGate {
    enum class State : std::uint8_t { Closed = 0, Open = 1, Unset = 2 };

    std::uint32_t rate = 0;
    std::int32_t gate_db = 0;
    float open_threshold = 0;   // 10^(gate_db / 20)
    float close_threshold = 0;  // open_threshold * 0.5011872
    float attack_step = 0;      // 1 / max(rate * 3 / 1000, 1)
    float release_step = 0;     // 1 / max(rate * 120 / 1000, 1)
    std::uint32_t hold_frames = 0;  // max(rate * 200 / 1000, 1)
    std::uint32_t hold_left = 0;
    float gain = 0;  // 0 .. 1
    State state = State::Unset;

    // Set up anew for `rate` and `gate_db`: closed, gain 0, no hold.
    void set_up(std::uint32_t rate, std::int32_t gate_db);
    // Sets up anew when unset or when the rate or the threshold changed.
    void follow(std::uint32_t rate, std::int32_t gate_db);
    void process(std::span<std::int16_t> samples, std::uint16_t channels);
};

// The linear gain of `gain_db`: 10^(min(gain_db, 24) / 20) from 1 dB on, else 1.0.
float mic_gain_factor(std::int32_t gain_db);

// The limiter with the gain in front: holds peaks at -3 dBFS with an instant attack and
// a release toward 1.0 with a 150 ms time constant. Arithmetic in f32.
struct MicLimiter {
    static constexpr float THRESHOLD = 0.7079458f;  // -3 dBFS

    bool is_set_up = false;
    std::uint32_t rate = 0;
    float release = 0;  // 1 - e^(-1 / max(rate * 150 / 1000, 1))
    float gain = 1.0f;

    void set_up(std::uint32_t rate);
    // Sets up anew when not set up yet or when the rate changed.
    void follow(std::uint32_t rate);
    // `gain_factor` is the gain in front (mic_gain_factor).
    void process(std::span<std::int16_t> samples, std::uint16_t channels, float gain_factor);
};

// Gain without the limiter: every sample times `gain_factor`, with a soft knee above
// 0.89 of full scale that approaches but never passes full scale.
void apply_soft_knee_gain(std::span<std::int16_t> samples, float gain_factor);

// Each (L, R) pair becomes ((L + R) / 2, (L + R) / 2), truncated toward zero. Only for
// exactly two channels and at least two samples; a trailing odd sample is left alone.
void mix_stereo_to_mono(std::span<std::int16_t> samples, std::uint16_t channels);

// ---------------------------------------------------------------------------------
// Taps.

// The microphone's level, one entry per 100 ms of sound, for streamer mode. The running
// measurement sits behind a lock that the chain only tries, so it never waits; readers
// never take that lock: each entry is stored whole before the count is advanced with
// release ordering, and a reader loads the count with acquire ordering and then the
// entries stored before it.
class MicLevelHistory {
public:
    struct Snapshot {
        // Measurements made so far; the newest is at index (written - 1) % 64.
        std::uint64_t written = 0;
        // Hundredths of a dB; SILENT_LEVEL for silence.
        std::array<std::int32_t, LEVEL_HISTORY_ENTRIES> levels{};
    };

    // Adds the samples to the running measurement, when the lock is free (false when it
    // was busy and the block was not measured). A window is 100 ms of interleaved
    // samples at `rate` and `channels`; a new window size starts the measurement over.
    bool try_measure(std::span<const std::int16_t> block, std::uint32_t rate, std::uint16_t channels);
    // Measurements made so far (no lock).
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }
    // The count, then the entries (no lock). Every entry below the count was stored
    // before it; one that a measurement made meanwhile replaced already holds that newer
    // level, so only the newest 64 - (levels written since) are certain to be unchanged.
    Snapshot snapshot() const;
    // Starts the running measurement over (a window begun long ago is not measured on);
    // the levels already written stay.
    void reset();

private:
    mutable std::mutex mu_;
    std::uint64_t window_ = 0;
    double sum_ = 0;
    std::uint64_t count_ = 0;
    std::array<std::atomic<std::int32_t>, LEVEL_HISTORY_ENTRIES> levels_{};
    std::atomic<std::uint64_t> written_{0};
};
MicLevelHistory& mic_level_history();

// Where the voice listener takes its blocks: the sending end of its channel.
class MicBlockSink {
public:
    virtual ~MicBlockSink() = default;
    // Takes a copy of the block without waiting; false when the channel is full or
    // closed (the copy is dropped). Called on the microphone's callback thread, so it
    // must not block, and should not allocate (copy into storage prepared beforehand).
    virtual bool offer(std::span<const std::int16_t> block) = 0;
};

// The one slot for the voice listener's sender. Dropping the sender closes the channel.
class VoiceSenderSlot {
public:
    // Stores the sender; false (and the sender dropped) when the slot already holds one.
    bool fill(std::unique_ptr<MicBlockSink> sender);
    // Drops the sender held, if any.
    void clear();
    bool holds_sender();
    // Offers the block when the lock is free and a sender is held; true when it took it.
    bool try_offer(std::span<const std::int16_t> block);

private:
    std::mutex mu_;
    std::unique_ptr<MicBlockSink> sender_;
};
VoiceSenderSlot& voice_sender_slot();

// ---------------------------------------------------------------------------------
// The chain with its own suppressor, gate and limiter states, each behind its own lock.
class MicChain {
public:
    // What the chain reads and feeds besides its own states.
    struct Links {
        MicLiveConfig& config;
        PushToTalkKey& push_to_talk;
        std::atomic<bool>& muted;
        MicLevelHistory& level_history;
        VoiceSenderSlot& voice;
    };
    // The process-wide ones (the mute flag of the capture's shared state).
    static Links process_links();

    explicit MicChain(Links links);

    // Runs the stages on one block, in place. `at_ms` is when the block's sound was
    // captured, as process-clock milliseconds, for push-to-talk. Allocates nothing (a larger block than
    // MicFilter::PREPARED_BLOCK_FRAMES grows the suppressor's queue once); never waits
    // on anything but the stage locks; every failure is absorbed.
    //
    // The microphone input wraps it: it first records the delivery time in the tracks'
    // `mic_last_delivery_ms`, drops an empty block, then calls this, then stores the
    // block in the microphone track.
    void process(std::span<std::int16_t> block, std::uint64_t at_ms);

    // Starts the next suppressed block with a suppressor that has heard nothing: when
    // the microphone opens and when the noise-suppression setting changes. The new
    // suppressor is built here, on the caller's thread, not on the sound thread. If it
    // cannot be built, suppression passes blocks through until the next reset.
    void reset_noise_suppressor();

    // Whether the suppressor slot holds a suppressor.
    bool has_noise_suppressor();

private:
    Links links_;
    std::mutex filter_mu_;
    std::unique_ptr<MicFilter> filter_;
    std::mutex gate_mu_;
    NoiseGate gate_;
    std::mutex limiter_mu_;
    MicLimiter limiter_;
};

// The recording microphone's chain.
MicChain& recording_mic_chain();

}  // namespace vantle::audio
