#include "audio/noise_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace vantle::audio {
namespace {

constexpr double RATE = NoiseSuppressor::RATE;
constexpr std::size_t FRAME = NoiseSuppressor::FRAME_VALUES;

std::vector<float> suppress(NoiseSuppressor& ns, const std::vector<float>& in) {
    std::vector<float> out = in;
    for (std::size_t at = 0; at + FRAME <= out.size(); at += FRAME)
        ns.process(std::span<float, FRAME>(out.data() + at, FRAME));
    return out;
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

// A voice-like test signal: a 440 Hz tone of amplitude 8000 that sounds for 300 ms of
// every second (a steady tone would be learned as noise, like the hum of a fan), over
// white noise of RMS 1000 that never stops.
struct BurstsOverNoise {
    static constexpr double TONE_HZ = 440;
    static constexpr double TONE_AMPLITUDE = 8000;
    static constexpr double NOISE_RMS = 1000;
    static constexpr double ON_S = 0.3;
    std::vector<float> samples;

    explicit BurstsOverNoise(double seconds) {
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, static_cast<float>(NOISE_RMS));
        samples.resize(static_cast<std::size_t>(seconds * RATE) / FRAME * FRAME);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const double t = static_cast<double>(i) / RATE;
            const double tone = phase(i) < ON_S ? TONE_AMPLITUDE * std::sin(2 * std::numbers::pi * TONE_HZ * t) : 0;
            samples[i] = static_cast<float>(tone) + noise(rng);
        }
    }
    static double phase(std::size_t i) { return std::fmod(static_cast<double>(i) / RATE, 1.0); }

    // The tone's amplitude in `x` inside the bursts (edges left out), fitted with any
    // phase, so that the suppressor's delay does not matter.
    static double tone_amplitude(const std::vector<float>& x, std::size_t from) {
        double ss = 0, cc = 0, xs = 0, xc = 0;
        for (std::size_t i = from; i < x.size(); ++i) {
            const double p = phase(i);
            if (p < 0.05 || p > ON_S - 0.05) continue;
            const double w = 2 * std::numbers::pi * TONE_HZ * static_cast<double>(i) / RATE;
            ss += std::sin(w) * std::sin(w);
            cc += std::cos(w) * std::cos(w);
            xs += x[i] * std::sin(w);
            xc += x[i] * std::cos(w);
        }
        return std::hypot(xs / ss, xc / cc);
    }
    // RMS of `x` in the pauses between bursts (the 100 ms after a burst left out).
    static double pause_rms(const std::vector<float>& x, std::size_t from) {
        double sum = 0;
        std::size_t n = 0;
        for (std::size_t i = from; i < x.size(); ++i) {
            const double p = phase(i);
            if (p < ON_S + 0.1 || p > 0.98) continue;
            sum += static_cast<double>(x[i]) * x[i];
            ++n;
        }
        return std::sqrt(sum / static_cast<double>(n));
    }
};

TEST(NoiseSuppressor, RemovesNoiseAndKeepsTheTone) {
    auto ns = make_noise_suppressor();
    ASSERT_TRUE(ns) << ns.error();
    const BurstsOverNoise signal(6.0);
    const std::vector<float> out = suppress(**ns, signal.samples);

    // Judged after two seconds, once the suppressor has learned the noise.
    const std::size_t from = static_cast<std::size_t>(2 * RATE);
    const double noise_in = BurstsOverNoise::pause_rms(signal.samples, from);
    const double noise_out = BurstsOverNoise::pause_rms(out, from);
    const double tone_in = BurstsOverNoise::tone_amplitude(signal.samples, from);
    const double tone_out = BurstsOverNoise::tone_amplitude(out, from);
    EXPECT_NEAR(noise_in, BurstsOverNoise::NOISE_RMS, 20);
    EXPECT_NEAR(tone_in, BurstsOverNoise::TONE_AMPLITUDE, 50);
    EXPECT_LT(db(noise_out / noise_in), -6.0) << "noise " << noise_in << " -> " << noise_out;
    EXPECT_NEAR(db(tone_out / tone_in), 0.0, 3.0) << "tone " << tone_in << " -> " << tone_out;
}

TEST(NoiseSuppressor, SilenceStaysSilentAndInstancesAreIndependent) {
    auto a = make_noise_suppressor();
    auto b = make_noise_suppressor();
    ASSERT_TRUE(a && b);
    // A feeds noise first; B hears only silence and must give silence back.
    (void)suppress(**a, BurstsOverNoise(1.0).samples);
    const std::vector<float> out = suppress(**b, std::vector<float>(FRAME * 50, 0.0f));
    for (float v : out) ASSERT_LT(std::fabs(v), 0.5f);
}

}  // namespace
}  // namespace vantle::audio
