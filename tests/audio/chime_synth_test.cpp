// The synthesised chimes and cues: their lengths at the device's rate, the channel
// copies, the two level treatments and the determinism the output relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "audio/chime_synth.h"

namespace vantle::audio {
namespace {

float peak_of(const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::fabs(x));
    return p;
}

std::vector<PreparedSound> all_of(const ChimeSounds& s) {
    std::vector<PreparedSound> out(s.presets.begin(), s.presets.end());
    out.insert(out.end(), s.cues.begin(), s.cues.end());
    return out;
}

TEST(ChimeSynth, LengthsAt48kFollowEachSoundsTotal) {
    // default, soft, coin, blip, pop, pluck, glass, synth, shutter, arcade, powerup,
    // laser; then auto_clip, disk_full, game_start, game_stop.
    const std::size_t expected[] = {19680, 24000, 17280, 6720,  11520, 24000, 38400, 29760,
                                    10560, 19200, 20160, 9600,  12480, 29760, 10560, 10560};
    const auto mono = all_of(render_chime_sounds(48000, 1));
    const auto stereo = all_of(render_chime_sounds(48000, 2));
    ASSERT_EQ(mono.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(mono[i]->size(), expected[i]) << "sound " << i;
        EXPECT_EQ(stereo[i]->size(), 2 * expected[i]) << "sound " << i;
    }
}

TEST(ChimeSynth, LengthsRoundTheSinglePrecisionProductUp) {
    const auto s = render_chime_sounds(44100, 1);
    EXPECT_EQ(s.presets[0]->size(), 18081u);  // 0.41 × 44100
    EXPECT_EQ(s.presets[2]->size(), 15877u);  // 0.36 × 44100 lands just above 15876
}

TEST(ChimeSynth, EveryChannelCarriesTheMonoSound) {
    const auto mono = all_of(render_chime_sounds(48000, 1));
    const auto stereo = all_of(render_chime_sounds(48000, 2));
    const auto zero_channels = all_of(render_chime_sounds(48000, 0));
    for (std::size_t i = 0; i < mono.size(); ++i) {
        EXPECT_EQ(*zero_channels[i], *mono[i]);
        for (std::size_t f = 0; f < mono[i]->size(); ++f) {
            ASSERT_EQ((*stereo[i])[2 * f], (*mono[i])[f]) << "sound " << i << " frame " << f;
            ASSERT_EQ((*stereo[i])[2 * f + 1], (*mono[i])[f]) << "sound " << i << " frame " << f;
        }
    }
}

TEST(ChimeSynth, TwoRendersAreBitIdentical) {
    const auto a = all_of(render_chime_sounds(48000, 2));
    const auto b = all_of(render_chime_sounds(48000, 2));
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(*a[i], *b[i]) << "sound " << i;
}

TEST(ChimeSynth, QuietSoundsKeepTheirLevelAndTheOthersMeetTheirPeak) {
    const auto s = render_chime_sounds(48000, 1);
    // default, soft, coin and blip are clamped, never scaled: a few hundredths.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GT(peak_of(*s.presets[i]), 0.01f) << "preset " << i;
        EXPECT_LT(peak_of(*s.presets[i]), 0.1f) << "preset " << i;
    }
    const float targets[] = {0.045f, 0.042f, 0.036f, 0.042f, 0.05f, 0.026f, 0.026f, 0.028f};
    for (std::size_t i = 4; i < 12; ++i)
        EXPECT_NEAR(peak_of(*s.presets[i]), targets[i - 4], 1e-6) << "preset " << i;
    for (const auto& cue : s.cues) {
        EXPECT_GT(peak_of(*cue), 0.01f);
        EXPECT_LT(peak_of(*cue), 0.1f);
    }
}

TEST(ChimeSynth, ATinyRateSkipsComponentsWithoutDividingByASilentPeak) {
    // At 1 Hz every component lasts trunc(d) = 0 samples: each sound is one silent
    // sample, and the peak-target sounds stay silent instead of becoming NaN.
    for (const auto& sound : all_of(render_chime_sounds(1, 1))) {
        ASSERT_EQ(sound->size(), 1u);
        EXPECT_EQ((*sound)[0], 0.0f);
    }
    // At 20 Hz a component is cut where the buffer ends.
    for (const auto& sound : all_of(render_chime_sounds(20, 1)))
        for (float x : *sound) EXPECT_TRUE(std::isfinite(x));
}

}  // namespace
}  // namespace vantle::audio
