/*
 * Checks the conversion of half-float RGBA to 8-bit BGRA at three levels: single pixels, the half
 * and sRGB helpers, and whole frames. Pixel inputs start as floats and are rounded to half before
 * conversion, so expected bytes belong to the nearest half value. Frame tests use an in-memory
 * source that counts its locks and unlocks, and each shares one FramePool across its calls.
 */
#include "capture/tone_map.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "capture/fake_buffers.h"
#include "platform/sim/patterns.h"

namespace vantle::capture {
namespace {

using platform::sim::float_to_half;
using vantle::testing::FakePixels;

std::array<std::uint8_t, 4> px(float r, float g, float b, ToneMapParams p = {}) {
    return tone_map_pixel(float_to_half(r), float_to_half(g), float_to_half(b), p);
}

TEST(ToneMap, PixelTable) {
    // With these parameters 2.0 gives 253 and 4.0 gives 255, so values above 1 stay distinct; with
    // the defaults a red of 1.5 already clips to 255.
    const ToneMapParams bright{1.0f, 4.0f, 0.85f};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float r, g, b;
        ToneMapParams p;
        std::array<std::uint8_t, 4> bgra;
    };
    for (const Case& c : {
             // Linear 0.5 encodes to about 0.735 in sRGB, and 0.735 × 255 rounds to 188. In the
             // negative red row below, green and blue start from the same 0.5 but end at 183,
             // because lifting red to 0 must not add luminance.
             Case{0.5f, 0.5f, 0.5f, {}, {188, 188, 188, 255}},
             Case{1.5f, 0.2f, 0.2f, {}, {124, 124, 255, 255}},  // clipped in red only
             Case{4.0f, 4.0f, 4.0f, bright, {255, 255, 255, 255}},
             Case{2.0f, 2.0f, 2.0f, bright, {253, 253, 253, 255}},
             Case{-0.1f, 0.5f, 0.5f, {}, {183, 183, 0, 255}},  // desaturated, luminance kept
             Case{-0.5f, 0.1f, 0.1f, {}, {0, 0, 0, 255}},      // luminance not above 0
             Case{inf, 0.0f, 0.0f, {}, {0, 0, 255, 255}},
             Case{nan, 0.0f, 0.0f, {}, {0, 0, 255, 255}},  // NaN counts as 1000
             Case{0.0f, 0.0f, 0.0f, {}, {0, 0, 0, 255}},
             Case{1.0f, 1.0f, 1.0f, {}, {255, 255, 255, 255}},
         }) {
        EXPECT_EQ(px(c.r, c.g, c.b, c.p), c.bgra) << c.r << "," << c.g << "," << c.b;
    }
}

TEST(ToneMap, HalfTableIsExactForEveryPattern) {
    // The counter is wider than 16 bits because a uint16_t would wrap to 0 and never reach 65536.
    for (std::uint32_t h = 0; h < 65536; ++h) {
        const std::uint32_t sign = (h & 0x8000u) << 16;
        const std::uint32_t e = (h >> 10) & 0x1F;
        const std::uint32_t m = h & 0x3FF;
        const float got = half_to_float(static_cast<std::uint16_t>(h));
        if (e == 0x1F) {
            // Infinities and NaNs keep their sign and payload.
            EXPECT_EQ(std::bit_cast<std::uint32_t>(got), sign | 0x7F800000u | (m << 13)) << h;
            // NaN never compares equal to itself, so this exponent is checked by bits and must
            // skip the value comparison below.
            continue;
        }
        // Exponent 0 means a subnormal, m × 2^-24; otherwise the implicit 1024 is added. For
        // 0x3C00, e is 15 and m is 0, giving 1024 × 2^-10 = 1.
        const double mag = e == 0 ? std::ldexp(static_cast<double>(m), -24)
                                  : std::ldexp(static_cast<double>(m + 1024), static_cast<int>(e) - 25);
        const double want = sign ? -mag : mag;
        EXPECT_EQ(static_cast<double>(got), want) << h;
        // Since -0.0 equals 0.0, the comparison above cannot tell 0x8000 from 0; the sign bit can.
        EXPECT_EQ(std::signbit(got), sign != 0) << h;
    }
}

TEST(ToneMap, SrgbTableEnds) {
    EXPECT_EQ(srgb_encode_entry(0), 0);
    EXPECT_EQ(srgb_encode_entry(16383), 255);
    EXPECT_EQ(srgb_encode_entry(8192), 188);
    for (std::size_t i = 1; i < 16384; ++i) EXPECT_LE(srgb_encode_entry(i - 1), srgb_encode_entry(i));
}

TEST(ToneMap, FrameSizesPaddingAndFailures) {
    FramePool pool;
    auto odd = FakePixels::half(3, 3, 24, 0.5f, 0.5f, 0.5f);  // rows longer than 3 × 8 bytes
    auto r = tone_map_frame(odd, {}, pool, 1);
    ASSERT_TRUE(r);
    // Odd sizes are cut down to even ones, so 3 × 3 becomes 2 × 2, which is 16 bytes of BGRA.
    EXPECT_EQ(r->width, 2u);
    EXPECT_EQ(r->height, 2u);
    ASSERT_EQ(r->pixels.size(), 16u);
    for (std::size_t i = 0; i < 16; i += 4) EXPECT_EQ(r->pixels.data()[i], 188);
    EXPECT_EQ(odd.locks, 1);
    EXPECT_EQ(odd.unlocks, 1);

    auto narrow = FakePixels::half(1, 8, 0, 1, 1, 1);
    EXPECT_FALSE(tone_map_frame(narrow, {}, pool, 1));
    // A width of 1 leaves no even column, so the frame is refused, yet the lock taken must still
    // be released.
    EXPECT_EQ(narrow.unlocks, 1);
    auto low = FakePixels::half(8, 1, 0, 1, 1, 1);
    EXPECT_FALSE(tone_map_frame(low, {}, pool, 1));
    auto locked_out = FakePixels::half(8, 8, 0, 1, 1, 1);
    locked_out.lock_fails = true;
    EXPECT_FALSE(tone_map_frame(locked_out, {}, pool, 1));
    auto short_rows = FakePixels::half(8, 8, 0, 1, 1, 1);
    // Eight half-float pixels need 64 bytes, so a stride of 56 cannot hold a row and must be
    // refused.
    short_rows.stride = 8 * 8 - 8;
    EXPECT_FALSE(tone_map_frame(short_rows, {}, pool, 1));
}

TEST(ToneMap, BandsGiveTheSameBytesAsOneThread) {
    // 1280 × 800: above a million pixels, so up to four bands.
    FakePixels src;
    src.format = platform::kPixelFormat64RGBAHalf;
    src.w = 1281;
    src.h = 801;
    src.stride = src.w * 8 + 8;
    src.mem.resize(src.stride * src.h);
    // A fixed seed keeps the noise the same on each run; the multiplication wraps modulo 2^32 by
    // design of unsigned arithmetic.
    std::uint32_t s = 12345;
    for (std::size_t i = 0; i + 1 < src.mem.size(); i += 2) {
        s = s * 1664525u + 1013904223u;
        // Values run from -0.5 to 4.499, so negative channels and channels above 1 both occur.
        const float v = static_cast<float>((s >> 8) % 5000) / 1000.0f - 0.5f;
        const std::uint16_t hv = float_to_half(v);
        std::memcpy(&src.mem[i], &hv, 2);
    }
    FramePool pool;
    const ToneMapParams p{1.0f, 3.0f, 0.85f};
    auto one = tone_map_frame(src, p, pool, 1);
    auto four = tone_map_frame(src, p, pool, 8);
    // 800 rows do not divide evenly by three, so this also covers bands of unequal height.
    auto three = tone_map_frame(src, p, pool, 3);
    ASSERT_TRUE(one && four && three);
    EXPECT_EQ(one->width, 1280u);
    EXPECT_EQ(one->height, 800u);
    ASSERT_EQ(one->pixels.size(), four->pixels.size());
    EXPECT_EQ(std::memcmp(one->pixels.data(), four->pixels.data(), one->pixels.size()), 0);
    EXPECT_EQ(std::memcmp(one->pixels.data(), three->pixels.data(), one->pixels.size()), 0);
}

}  // namespace
}  // namespace vantle::capture
