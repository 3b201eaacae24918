// The moment detectors of streamer mode: chat far busier than its recent average,
// viewers typing the clip command, and the streamer's microphone jumping well above its
// own normal level. Small state machines fed by the engine with its pass's wall-clock
// time; none keeps time of its own, and none allocates once warm (a new voter's nick
// apart).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "streamer/moments.h"

namespace vantle::streamer {

// Chat messages per ten-second bucket, against the average of the last 30 buckets.
class ChatRateMeter {
public:
    static constexpr std::uint64_t BUCKET_MS = 10'000;
    static constexpr std::size_t HISTORY = 30;

    // Closes every bucket that ended by `now`, appending a candidate for each that was
    // far busier than usual.
    void roll(std::uint64_t now, std::vector<MomentCandidate>& out);
    // One message in the current bucket.
    void count(bool hype);
    void reset();
    // The current bucket's count plus those of up to five latest closed buckets.
    std::uint32_t per_minute() const;

    std::size_t closed_buckets() const { return history_len_; }

private:
    void push_history(std::uint32_t h);

    bool started_ = false;
    std::uint64_t bucket_start_ = 0;
    std::uint32_t current_ = 0;
    std::uint32_t current_hype_ = 0;
    std::array<std::uint32_t, HISTORY> history_{};
    std::size_t history_head_ = 0;  // index of the oldest
    std::size_t history_len_ = 0;
};

// Viewers who typed the clip command in the last 15 s.
class CommandVoters {
public:
    static constexpr std::uint64_t WINDOW_MS = 15'000;
    static constexpr std::size_t MAX_VOTERS = 2000;

    std::optional<MomentCandidate> vote(std::string_view nick, std::uint64_t now, std::string_view command);
    void expire(std::uint64_t now);
    void clear() { voters_.clear(); }
    std::size_t size() const { return voters_.size(); }

private:
    std::unordered_map<std::string, std::uint64_t> voters_;
};

// The microphone's short-term level against a baseline learnt from the last minute of
// talking.
class MicSpikeDetector {
public:
    static constexpr std::size_t SHORT_WINDOW = 20;
    static constexpr std::size_t HISTORY = 600;

    MicSpikeDetector();
    // One level in hundredths of a dB.
    std::optional<MomentCandidate> feed(std::int32_t raw, std::uint64_t now);
    float last_level() const { return last_level_; }
    bool baseline_known() const { return baseline_known_; }
    float baseline() const { return baseline_; }

private:
    void estimate_baseline();

    float last_level_ = -120.0f;
    std::array<double, SHORT_WINDOW> window_{};
    std::size_t window_len_ = 0;
    std::size_t window_next_ = 0;
    float short_level_ = -120.0f;
    bool armed_ = true;
    std::uint32_t last_spike_score_ = 0;
    std::array<float, HISTORY> history_{};
    std::size_t history_len_ = 0;
    std::size_t history_next_ = 0;
    std::uint64_t since_estimate_ = 0;
    bool baseline_known_ = false;
    float baseline_ = 0.0f;
    std::vector<float> sorted_;  // the estimate's scratch, kept between estimates
};

}  // namespace vantle::streamer
