// Row-pair kernels of the BGRA to NV12 conversion. Included by the conversion's own
// translation units only (each one compiles it for its instruction set); everything here
// has internal linkage.
//
// The colour arithmetic (BT.601, limited range, integer):
//   Y = ((66 R + 129 G + 25 B) >> 8) + 16                              (truncating shift)
//   chroma from the rounded 2x2 averages Bavg = (B00 + B01 + B10 + B11 + 2) >> 2 ...
//   U = ((112 Bavg - 74 Gavg - 38 Ravg) >> 8) + 128                    (arithmetic shift)
//   V = ((112 Ravg - 94 Gavg - 18 Bavg) >> 8) + 128
// The vector path computes exactly these values: the luma sum (at most 220 x 255) and
// the chroma sums (within +-28560) never leave their lanes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantle::convert_kernel {
namespace {

inline std::uint8_t luma_of(const std::uint8_t* px) {
    const int b = px[0], g = px[1], r = px[2];
    return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}

// One 2x2 block: `a` points at the block's left pixel on the upper row, `c` on the lower.
inline void chroma_of(const std::uint8_t* a, const std::uint8_t* c, std::uint8_t* u,
                      std::uint8_t* v) {
    const int b = (a[0] + a[4] + c[0] + c[4] + 2) >> 2;
    const int g = (a[1] + a[5] + c[1] + c[5] + 2) >> 2;
    const int r = (a[2] + a[6] + c[2] + c[6] + 2) >> 2;
    *u = static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r) >> 8) + 128);
    *v = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b) >> 8) + 128);
}

// Pixels [from, width) of a row pair, plain code. `uv` is the chroma row (U, V pairs).
inline void scalar_row_pair(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                            std::uint8_t* y1, std::uint8_t* uv, std::size_t from,
                            std::size_t width) {
    for (std::size_t x = from; x < width; ++x) {
        y0[x] = luma_of(r0 + 4 * x);
        y1[x] = luma_of(r1 + 4 * x);
    }
    for (std::size_t x = from; x + 1 < width; x += 2) {
        chroma_of(r0 + 4 * x, r1 + 4 * x, uv + x, uv + x + 1);
    }
}

// 16-bit pair (lo, hi) in one 32-bit lane, for pmaddwd-style coefficient vectors.
constexpr std::int32_t pair16(int lo, int hi) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(hi) << 16) |
                                     (static_cast<std::uint32_t>(lo) & 0xFFFFu));
}
// Four 16-bit lanes in one 64-bit lane.
constexpr std::int64_t quad16(int a, int b, int c, int d) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(pair16(c, d)) << 32) |
                                     static_cast<std::uint32_t>(pair16(a, b)));
}

// The vector row-pair kernel over an instruction-set wrapper `S` (see the including
// files). Each step takes 4 registers of S::kPixels pixels from both rows: 4 * kPixels
// luma bytes per row and 2 * kPixels chroma blocks. Returns the first pixel it left for
// the plain code.
template <class S>
inline std::size_t vector_row_pair(const std::uint8_t* r0, const std::uint8_t* r1,
                                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv,
                                   std::size_t width) {
    using V = typename S::V;
    constexpr std::size_t step = 4 * S::kPixels;
    const V low_bytes = S::set1_32(0x00FF00FF);
    const V y_br = S::set1_32(pair16(25, 66));
    const V y_ga = S::set1_32(pair16(129, 0));
    const V y_bias = S::set1_16(16);
    const V two = S::set1_16(2);
    const V u_br = S::set1_64(quad16(112, -38, 0, 0));
    const V u_ga = S::set1_64(quad16(-74, 0, 0, 0));
    const V v_br = S::set1_64(quad16(-18, 112, 0, 0));
    const V v_ga = S::set1_64(quad16(-94, 0, 0, 0));
    const V uv_bias = S::set1_32(128);

    std::size_t x = 0;
    for (; x + step <= width; x += step) {
        V ya[4], yb[4], c[4];
        for (int k = 0; k < 4; ++k) {
            const V p = S::load(r0 + 4 * (x + k * S::kPixels));
            const V q = S::load(r1 + 4 * (x + k * S::kPixels));
            // 16-bit lanes: (B, R) and (G, A) of every pixel.
            const V pbr = S::and_(p, low_bytes), pga = S::srli16(p, 8);
            const V qbr = S::and_(q, low_bytes), qga = S::srli16(q, 8);
            ya[k] = S::srli32(S::add32(S::madd(pbr, y_br), S::madd(pga, y_ga)), 8);
            yb[k] = S::srli32(S::add32(S::madd(qbr, y_br), S::madd(qga, y_ga)), 8);
            // Vertical then horizontal sums: lanes 0 and 1 of every 64 bits hold the
            // block's (B, R) and (G, A) sums; lanes 2 and 3 are left-overs that meet
            // only zero coefficients.
            V sbr = S::add16(pbr, qbr), sga = S::add16(pga, qga);
            sbr = S::add16(sbr, S::srli64(sbr, 32));
            sga = S::add16(sga, S::srli64(sga, 32));
            const V abr = S::srli16(S::add16(sbr, two), 2);
            const V aga = S::srli16(S::add16(sga, two), 2);
            const V u = S::srai32(S::add32(S::madd(abr, u_br), S::madd(aga, u_ga)), 8);
            const V v = S::srai32(S::add32(S::madd(abr, v_br), S::madd(aga, v_ga)), 8);
            c[k] = S::add32(S::or_(u, S::slli64(v, 32)), uv_bias);
        }
        const V ylo0 = S::add16(S::packs32(ya[0], ya[1]), y_bias);
        const V yhi0 = S::add16(S::packs32(ya[2], ya[3]), y_bias);
        const V ylo1 = S::add16(S::packs32(yb[0], yb[1]), y_bias);
        const V yhi1 = S::add16(S::packs32(yb[2], yb[3]), y_bias);
        S::store(y0 + x, S::fix_order(S::packus16(ylo0, yhi0)));
        S::store(y1 + x, S::fix_order(S::packus16(ylo1, yhi1)));
        S::store(uv + x, S::fix_order(S::packus16(S::packs32(c[0], c[1]),
                                                  S::packs32(c[2], c[3]))));
    }
    return x;
}

}  // namespace
}  // namespace vantle::convert_kernel
