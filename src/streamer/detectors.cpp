/*
 * Turns chat traffic, typed commands and microphone levels into scored moment candidates. Each
 * detector keeps its own history and is driven by the times its caller passes in, so nothing
 * happens between calls. For chat, roll() has to run before count(), or a message lands in a
 * bucket that should already be closed. The microphone detector judges each level against the
 * baseline learnt so far and only then adds that level to the history.
 */
#include "streamer/detectors.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "util/saturating.h"

namespace vantle::streamer {

namespace {

// Nearest whole number, halves away from zero, of 40 + 50 × clamp(x, 0, 1).
std::uint32_t scaled_score(float x) {
    return static_cast<std::uint32_t>(std::lround(40.0f + 50.0f * std::clamp(x, 0.0f, 1.0f)));
}

}  // namespace

// ---- Chat rate ----------------------------------------------------------------------

void ChatRateMeter::push_history(std::uint32_t h) {
    if (history_len_ < HISTORY) {
        history_[(history_head_ + history_len_) % HISTORY] = h;
        ++history_len_;
    } else {
        history_[history_head_] = h;
        history_head_ = (history_head_ + 1) % HISTORY;
    }
}

// The first call only lines the bucket start up with a multiple of ten seconds. Later calls close
// the current bucket and then one empty bucket for each further ten seconds that passed.
void ChatRateMeter::roll(std::uint64_t now, std::vector<MomentCandidate>& out) {
    if (!started_) {
        bucket_start_ = now - now % BUCKET_MS;
        started_ = true;
        return;
    }
    if (now < bucket_start_ + BUCKET_MS) return;
    const std::uint64_t d = (now - bucket_start_) / BUCKET_MS;
    // One counted bucket plus 30 empty ones already replace the whole history, so a longer gap
    // needs no more rounds.
    const std::uint64_t closing = std::min<std::uint64_t>(d, 31);
    for (std::uint64_t j = 0; j < closing; ++j) {
        std::uint32_t h = j == 0 ? current_ : 0;
        const std::uint32_t hype = j == 0 ? current_hype_ : 0;
        const std::size_t k = history_len_;
        // No bucket is judged until six have closed, as an average of fewer says little about
        // normal chat.
        if (k >= 6) {
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < k; ++i) sum += history_[(history_head_ + i) % HISTORY];
            const float average = static_cast<float>(sum) / static_cast<float>(k);
            const float ratio = static_cast<float>(h) / std::max(average, 1.0f);
            // With an average of 4, a bucket of 20 gives ratio 5 and score 54; four hype messages,
            // a fifth of it, make that 59. The minimum of 8 keeps a nearly silent chat from
            // scoring on a few messages.
            if (h >= 8 && ratio >= 3.0f) {
                std::uint32_t score = scaled_score((ratio - 3.0f) / 7.0f);
                if (hype >= 2 && std::uint64_t{5} * hype >= h) score += 5;
                out.push_back(MomentCandidate{fmt::format("Chat was {:.1f}x busier than usual", ratio),
                                              bucket_start_ + (j + 1) * BUCKET_MS, std::min(score, 100u),
                                              MomentSource::Chat});
            }
            // A burst must not lift the average much.
            const auto cap = static_cast<std::uint32_t>(std::max(std::ceil(3.0f * average), 8.0f));
            h = std::min(h, cap);
        }
        push_history(h);
    }
    current_ = 0;
    current_hype_ = 0;
    // Moves by all d buckets, even where the loop stopped at 31, so the start stays on a
    // ten-second boundary.
    bucket_start_ = sat_add(bucket_start_, sat_mul(d, BUCKET_MS));
}

void ChatRateMeter::count(bool hype) {
    current_ = sat_add_u32(current_, 1);
    if (hype) current_hype_ = sat_add_u32(current_hype_, 1);
}

void ChatRateMeter::reset() { *this = ChatRateMeter{}; }

// Covers 50 to 60 seconds once five buckets have closed. Closed bursts count with their capped
// value, so the figure can be below the real number of messages.
std::uint32_t ChatRateMeter::per_minute() const {
    std::uint32_t n = current_;
    const std::size_t take = std::min<std::size_t>(history_len_, 5);
    for (std::size_t i = 0; i < take; ++i)
        n = sat_add_u32(n, history_[(history_head_ + history_len_ - 1 - i) % HISTORY]);
    return n;
}

// ---- Clip command -----------------------------------------------------------------

void CommandVoters::expire(std::uint64_t now) {
    // A vote exactly 15 s old still counts, and one dated after `now` gives age 0 and stays.
    std::erase_if(voters_, [&](const auto& kv) { return sat_sub(now, kv.second) > WINDOW_MS; });
}

std::optional<MomentCandidate> CommandVoters::vote(std::string_view nick, std::uint64_t now,
                                                   std::string_view command) {
    expire(now);
    // A lookup by view would need a transparent hash; a nick is at most 32 bytes, so
    // the copy stays in the string's own buffer.
    std::string key(nick);
    // Typing the command again renews the viewer's time but yields no candidate, so one person
    // cannot raise the score alone.
    if (auto it = voters_.find(key); it != voters_.end()) {
        it->second = now;
        return std::nullopt;
    }
    if (voters_.size() >= MAX_VOTERS) return std::nullopt;
    voters_.emplace(std::move(key), now);
    const std::size_t n = voters_.size();
    // One voter scores 50, two score 60, and from six on the score stays at 100.
    if (n == 1) return MomentCandidate{fmt::format("A viewer typed {}", command), now, 50, MomentSource::Command};
    return MomentCandidate{fmt::format("{} viewers typed {}", n, command), now,
                           static_cast<std::uint32_t>(std::min<std::size_t>(40 + 10 * n, 100)), MomentSource::Command};
}

// ---- Microphone -------------------------------------------------------------------

MicSpikeDetector::MicSpikeDetector() { sorted_.reserve(HISTORY); }

std::optional<MomentCandidate> MicSpikeDetector::feed(std::int32_t raw, std::uint64_t now) {
    float level = static_cast<float>(raw) / 100.0f;
    level = std::isfinite(level) ? std::max(level, -120.0f) : -120.0f;
    last_level_ = level;

    // Levels are averaged as power, not as decibels, so loud entries dominate: one at 0 dB among
    // 19 near-silent ones gives about -13 dB.
    window_[window_next_] = std::pow(10.0, static_cast<double>(level) / 10.0);
    window_next_ = (window_next_ + 1) % SHORT_WINDOW;
    window_len_ = std::min(window_len_ + 1, SHORT_WINDOW);
    double sum = 0;
    for (std::size_t i = 0; i < window_len_; ++i) sum += window_[i];
    short_level_ = static_cast<float>(10.0 * std::log10(std::max(sum / static_cast<double>(window_len_), 1e-12)));

    std::optional<MomentCandidate> out;
    if (baseline_known_) {
        const float diff = short_level_ - baseline_;
        // A spike needs 12 dB over the baseline, but re-arming needs a fall below 6 dB, so a level
        // hovering around the threshold does not fire repeatedly.
        if (!armed_ && diff < 6.0f) {
            armed_ = true;
            last_spike_score_ = 0;
        }
        // Waits for a full window, since a few first levels could pass for a spike. A difference
        // of 21 dB scores 65.
        if (short_level_ > -30.0f && window_len_ == SHORT_WINDOW && diff >= 12.0f) {
            const std::uint32_t score = scaled_score((diff - 12.0f) / 18.0f);
            // While disarmed, only a higher score than the last one fires, so a spike that is
            // still growing can report its stronger stage.
            if (armed_ || score > last_spike_score_) {
                armed_ = false;
                last_spike_score_ = score;
                out = MomentCandidate{fmt::format("Your mic peaked {:.0f} dB above normal", diff), now, score,
                                      MomentSource::Mic};
            }
        }
    }

    // Near-silence stays out of the history, or long pauses would pull the baseline down.
    if (level > -70.0f) {
        history_[history_next_] = level;
        history_next_ = (history_next_ + 1) % HISTORY;
        history_len_ = std::min(history_len_ + 1, HISTORY);
        ++since_estimate_;
    }
    // Sorting up to 600 levels is done once per ten new ones, except that every call tries again
    // while no baseline is known.
    if (history_len_ >= 100 && (since_estimate_ >= 10 || !baseline_known_)) estimate_baseline();
    return out;
}

void MicSpikeDetector::estimate_baseline() {
    sorted_.assign(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(history_len_));
    std::sort(sorted_.begin(), sorted_.end());
    const std::size_t n = sorted_.size();
    // The tenth percentile stands for the quiet floor. With 400 levels at -60 and 200 at -30 the
    // spread is 30, so the plain median of -60 is passed over and the middle of the loud part,
    // -30, is used.
    const float p = sorted_[n / 10];
    const float spread = sorted_[n - 1] - p;
    since_estimate_ = 0;
    if (spread < 15.0f) {
        baseline_ = sorted_[n / 2];
        baseline_known_ = true;
        return;
    }
    // Talking over long silences: the baseline is the talking's own middle.
    const auto loud = std::lower_bound(sorted_.begin(), sorted_.end(), p + 15.0f);
    const auto count = static_cast<std::size_t>(sorted_.end() - loud);
    // With fewer than 100 loud levels the earlier baseline, if there is one, stays in force.
    if (count >= 100) {
        baseline_ = *(loud + static_cast<std::ptrdiff_t>(count / 2));
        baseline_known_ = true;
    }
}

}  // namespace vantle::streamer
