/*
 * Checks the conversion of BGRA pictures to NV12 and I420, byte for byte. Expected values come
 * from a small colour table and from reference_nv12, a plain restatement of the formulas. The
 * tests force each kernel that kernels_here finds on this machine, then hold the public entry
 * points to the same bytes. Random pictures use fixed seeds, so a failure repeats. Refused sizes
 * are tried on a destination filled with a marker byte, which must still be there afterwards.
 */
#include "encoder/convert.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantle {
namespace {

using convert_detail::Kernel;

// Bytes go in the order blue, green, red, alpha, with no padding between rows.
std::vector<std::uint8_t> solid(std::size_t w, std::size_t h, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r, std::uint8_t a = 255) {
    std::vector<std::uint8_t> px(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
        px[4 * i] = b;
        px[4 * i + 1] = g;
        px[4 * i + 2] = r;
        px[4 * i + 3] = a;
    }
    return px;
}

// The formulas written out once more, independently of the library's kernels.
std::vector<std::uint8_t> reference_nv12(const std::vector<std::uint8_t>& s, std::size_t w,
                                         std::size_t h) {
    // A full plane of Y, then half as many bytes of U and V in turn: 36x4 gives 144 + 72. Width
    // and height must be even for the 2x2 blocks to come out whole.
    std::vector<std::uint8_t> out(w * h * 3 / 2);
    auto at = [&](std::size_t x, std::size_t y, int c) { return int(s[(y * w + x) * 4 + c]); };
    // White sums to 220 * 255 = 56100, which shifts down to 219 and gives 235. That sum fits an
    // unsigned 16-bit lane but not a signed one, and the shift drops the fraction without
    // rounding.
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            out[y * w + x] =
                std::uint8_t(((66 * at(x, y, 2) + 129 * at(x, y, 1) + 25 * at(x, y, 0)) >> 8) + 16);
    for (std::size_t j = 0; j < h / 2; ++j)
        for (std::size_t i = 0; i < w / 2; ++i) {
            int avg[3];
            // The four pixels are averaged in one step, halves going up. Averaging pairs with
            // rounding each time differs: 0, 1, 0, 0 would give 1, while (1 + 2) >> 2 is 0.
            for (int c = 0; c < 3; ++c)
                avg[c] = (at(2 * i, 2 * j, c) + at(2 * i + 1, 2 * j, c) + at(2 * i, 2 * j + 1, c) +
                          at(2 * i + 1, 2 * j + 1, c) + 2) >> 2;
            const int b = avg[0], g = avg[1], r = avg[2];
            // The sum can be negative, and the shift rounds down, not towards zero: pure red gives
            // -38 * 255 = -9690, shifted to -38, so U is 90. A division would give -37 and 91. U
            // takes the even byte, V the odd one.
            out[w * h + j * w + 2 * i] = std::uint8_t(((112 * b - 74 * g - 38 * r) >> 8) + 128);
            out[w * h + j * w + 2 * i + 1] = std::uint8_t(((112 * r - 94 * g - 18 * b) >> 8) + 128);
        }
    return out;
}

// A kernel without a row function is left out silently, so a pass speaks only for the kernels
// available on the machine that ran it.
std::vector<Kernel> kernels_here() {
    std::vector<Kernel> ks;
    for (Kernel k : {Kernel::Scalar, Kernel::Sse2, Kernel::Avx2, Kernel::Avx512})
        if (convert_detail::row_pair_fn(k)) ks.push_back(k);
    return ks;
}

// The inputs stand in memory order, blue first, so red is written 0, 0, 255; the Y, U and V
// expected for it follow.
struct ColourCase {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
};

TEST(BgraToNv12, ColourTableOnEveryKernel) {
    const ColourCase cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"red", 0, 0, 255, 81, 90, 239},         {"blue", 255, 0, 0, 40, 239, 110},
        {"green", 0, 255, 0, 144, 54, 34},
    };
    // 36 wide: a vector step plus a plain-code tail on every kernel.
    const std::size_t w = 36, h = 4;
    for (Kernel k : kernels_here()) {
        for (const auto& c : cases) {
            // Alpha must not affect the result: a fully transparent pixel converts like an opaque
            // one.
            for (std::uint8_t alpha : {0, 255}) {
                auto src = solid(w, h, c.b, c.g, c.r, alpha);
                // 0xAA (170) is not an expected value in the table, so a byte left unwritten
                // fails.
                std::vector<std::uint8_t> dst(w * h * 3 / 2, 0xAA);
                ASSERT_TRUE(convert_detail::bgra_to_nv12_with(k, src, w, h, dst).ok());
                for (std::size_t i = 0; i < w * h; ++i)
                    ASSERT_EQ(dst[i], c.y) << c.name << " kernel " << int(k) << " at " << i;
                for (std::size_t i = w * h; i < dst.size(); i += 2) {
                    ASSERT_EQ(dst[i], c.u) << c.name << " kernel " << int(k);
                    ASSERT_EQ(dst[i + 1], c.v) << c.name << " kernel " << int(k);
                }
            }
        }
    }
}

TEST(BgraToNv12, EveryKernelMatchesTheFormulasOnNoise) {
    std::mt19937 rng(7);
    // Widths just below, at and just above 16, 32 and 64 move the border between vector steps and
    // the tail; 2 leaves room for little but a tail.
    const std::size_t widths[] = {2, 14, 16, 18, 30, 32, 34, 62, 64, 66, 98, 1282};
    for (std::size_t w : widths) {
        // Three row pairs, so a wrong step from one pair to the next shows as well.
        const std::size_t h = 6;
        std::vector<std::uint8_t> src(w * h * 4);
        for (auto& b : src) b = std::uint8_t(rng());
        // Extremes next to each other catch lane overflows and wrong rounding.
        for (std::size_t i = 0; i < src.size() && i < 64; ++i) src[i] = (i / 4) % 2 ? 255 : 0;
        const auto want = reference_nv12(src, w, h);
        for (Kernel k : kernels_here()) {
            std::vector<std::uint8_t> dst(want.size(), 0x55);
            ASSERT_TRUE(convert_detail::bgra_to_nv12_with(k, src, w, h, dst).ok());
            ASSERT_EQ(dst, want) << "width " << w << " kernel " << int(k);
        }
        // The public function picks its own kernel, so it is checked apart from the forced ones.
        std::vector<std::uint8_t> dst(want.size());
        ASSERT_TRUE(bgra_to_nv12(src, w, h, dst).ok());
        EXPECT_EQ(dst, want);

        std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
        ASSERT_TRUE(bgra_to_i420(src, w, h, y, u, v).ok());
        EXPECT_TRUE(std::equal(y.begin(), y.end(), want.begin()));
        for (std::size_t i = 0; i < u.size(); ++i) {
            // Finds a planar sample's place in the interleaved plane. At width 14, i = 8 is row 1,
            // column 1, so U is at 84 + 14 + 2 = 100 and V at 101.
            const std::size_t row = i / (w / 2), col = i % (w / 2);
            ASSERT_EQ(u[i], want[w * h + row * w + 2 * col]) << "width " << w;
            ASSERT_EQ(v[i], want[w * h + row * w + 2 * col + 1]) << "width " << w;
        }
    }
}

TEST(BgraToNv12, WideI420RowsCrossTheChromaPieces) {
    // Wider than the piece the I420 path converts at once.
    const std::size_t w = 2 * 1024 + 38, h = 2;
    std::mt19937 rng(3);
    std::vector<std::uint8_t> src(w * h * 4);
    for (auto& b : src) b = std::uint8_t(rng());
    const auto want = reference_nv12(src, w, h);
    // Two rows make a single chroma row of 1043 samples per plane, so the comparison below needs
    // no row offset.
    std::vector<std::uint8_t> y(w * h), u(w / 2), v(w / 2);
    ASSERT_TRUE(bgra_to_i420(src, w, h, y, u, v).ok());
    for (std::size_t i = 0; i < w / 2; ++i) {
        ASSERT_EQ(u[i], want[w * h + 2 * i]);
        ASSERT_EQ(v[i], want[w * h + 2 * i + 1]);
    }
}

TEST(BgraToNv12, RefusesBadSizesWithoutWriting) {
    struct Case {
        std::size_t w, h, src_len, dst_len;
        const char* error;
    };
    // Each case breaks one rule and keeps the others, so the message shows which check refused it.
    // Lengths must match exactly: a destination one byte too long is refused too.
    const Case cases[] = {
        {1921, 1080, 1921 * 1080 * 4, 1921 * 1080 * 3 / 2,
         "BGRA→NV12 needs even dimensions, got 1921x1080"},
        {4, 3, 48, 18, "BGRA→NV12 needs even dimensions, got 4x3"},
        {4, 2, 31, 12, "BGRA→NV12 source is 31 bytes, expected 32 for 4x2"},
        {4, 2, 32, 13, "BGRA→NV12 destination is 13 bytes, expected 12 for 4x2"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> src(c.src_len, 0);
        std::vector<std::uint8_t> dst(c.dst_len, 0x77);
        auto st = bgra_to_nv12(src, c.w, c.h, dst);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.error);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == 0x77; }));
    }
    // Planes that add up but are split wrongly.
    std::vector<std::uint8_t> src(32), y(8), u(1), v(3);
    auto st = bgra_to_i420(src, 4, 2, y, u, v);
    ASSERT_FALSE(st.ok());
    // The message quotes the total of the three planes, hence 12 on both sides.
    EXPECT_EQ(st.error(), "BGRA→NV12 destination is 12 bytes, expected 12 for 4x2");
    // Zero sizes convert nothing and succeed.
    std::vector<std::uint8_t> none;
    EXPECT_TRUE(bgra_to_nv12(none, 0, 0, none).ok());
}

// Rows with padding between them (a captured buffer's own layout) give the bytes of the
// packed picture; the last row needs no padding after it; sizes are refused unwritten.
TEST(BgraToNv12, PaddedRowsGiveThePackedPicturesBytes) {
    // A row holds 280 bytes and the next starts 292 bytes after it.
    constexpr std::size_t w = 70, h = 6, stride = w * 4 + 12;
    std::mt19937 rng(11);
    std::vector<std::uint8_t> packed(w * h * 4);
    for (auto& b : packed) b = static_cast<std::uint8_t>(rng());
    // Five full strides and one bare row, 1740 bytes, so reading padding after the last row would
    // run past the end. The 0xEE filler would alter the result if it were taken for pixels.
    std::vector<std::uint8_t> padded((h - 1) * stride + w * 4, 0xEE);
    for (std::size_t y = 0; y < h; ++y) std::copy_n(&packed[y * w * 4], w * 4, &padded[y * stride]);
    std::vector<std::uint8_t> got(w * h * 3 / 2), want(got.size());
    ASSERT_TRUE(bgra_to_nv12(packed, w, h, want).ok());
    ASSERT_TRUE(bgra_rows_to_nv12(padded, stride, w, h, got).ok());
    EXPECT_EQ(got, want);
    // Ties the packed result to the formulas, since both paths could otherwise agree on the same
    // mistake.
    EXPECT_EQ(want, reference_nv12(packed, w, h));

    struct Case {
        std::size_t stride, w, h, src_len, dst_len;
        const char* error;
    };
    // Rows of 4 pixels take 16 bytes, so a stride of 15 is refused even with 64 bytes to read. At
    // stride 20 two rows need 20 + 16 = 36: 35 is refused, and 36 gets as far as the destination
    // check.
    const Case cases[] = {
        {16, 4, 3, 48, 18, "BGRA→NV12 needs even dimensions, got 4x3"},
        {15, 4, 2, 64, 12, "BGRA→NV12 source is 64 bytes, too short for 4x2 with rows 15 bytes apart"},
        {20, 4, 2, 35, 12, "BGRA→NV12 source is 35 bytes, too short for 4x2 with rows 20 bytes apart"},
        {20, 4, 2, 36, 13, "BGRA→NV12 destination is 13 bytes, expected 12 for 4x2"},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> src(c.src_len, 0);
        std::vector<std::uint8_t> dst(c.dst_len, 0x77);
        auto st = bgra_rows_to_nv12(src, c.stride, c.w, c.h, dst);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.error);
        EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](auto b) { return b == 0x77; }));
    }
}

}  // namespace
}  // namespace vantle
