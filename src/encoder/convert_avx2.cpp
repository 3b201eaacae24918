// The AVX2 build of the row-pair kernel. Only this file is compiled for AVX2, and it is
// called only after the processor said it has it. It includes nothing but the kernel
// and the intrinsics, so no shared inline function gets an AVX2 copy from here.
#if defined(__x86_64__)
// Whole 256-bit unaligned loads and stores: the generic tuning would split each into two
// halves, which costs more than the arithmetic here.
// Pushed and popped: in a unity batch the files after this one must keep the generic
// target.
#pragma GCC push_options
#pragma GCC target("avx2,tune=haswell")

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "encoder/convert_kernel.h"

namespace vantle::convert_detail {
namespace {

// Constants are made inside the functions, never at start-up (which would run AVX2
// instructions on every machine). Per 128-bit half: each pixel as (B, G, R, G) for the
// luma products, and the channels of each horizontal pixel pair side by side
// (B0 B1 G0 G1 R0 R1 A0 A1) for the chroma sums.
inline __m256i luma_shuffle() {
    return _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                            0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
}
inline __m256i pair_shuffle() {
    return _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                            0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
}
// Swaps the two 16-bit halves of every 32 bits.
inline __m256i swap16() {
    return _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                            2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
}

constexpr std::int32_t bytes4(int a, int b, int c, int d) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(a) & 0xFFu) |
                                     ((static_cast<std::uint32_t>(b) & 0xFFu) << 8) |
                                     ((static_cast<std::uint32_t>(c) & 0xFFu) << 16) |
                                     ((static_cast<std::uint32_t>(d) & 0xFFu) << 24));
}

// 129 G is split as 67 G beside 25 B and 62 G beside 66 R, so both byte-pair products
// stay below 32768 (23460 and 32640) and the signed multiply-add never saturates.
inline __m256i luma32(__m256i p) {
    const __m256i coef = _mm256_set1_epi32(bytes4(25, 67, 66, 62));
    const __m256i m = _mm256_maddubs_epi16(_mm256_shuffle_epi8(p, luma_shuffle()), coef);
    return _mm256_srli_epi32(_mm256_madd_epi16(m, _mm256_set1_epi16(1)), 8);
}

// Rounded 2x2 averages, 16 bits a channel: (B, G, R, A) for each of the 4 blocks of 8
// pixels on two rows.
inline __m256i block_avg(__m256i p, __m256i q) {
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i s = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p, pair_shuffle()), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(q, pair_shuffle()), ones));
    return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(2)), 2);
}

// (U, V) as 16-bit lanes for the 8 blocks of two average registers. The byte products
// stay within +-28560, so the saturating multiply-add is exact.
inline __m256i block_uv(__m256i a0, __m256i a1) {
    const __m256i avg8 = _mm256_packus_epi16(a0, a1);  // (B, G, R, A) bytes per block
    const __m256i u = _mm256_maddubs_epi16(avg8, _mm256_set1_epi32(bytes4(112, -74, -38, 0)));
    const __m256i v = _mm256_maddubs_epi16(avg8, _mm256_set1_epi32(bytes4(-18, -94, 112, 0)));
    // u = (u0, u1), v = (v0, v1) per block: add to (u0 + u1, v0 + v1).
    const __m256i uv_a = _mm256_blend_epi16(u, v, 0xAA);                            // (u0, v1)
    const __m256i uv_b = _mm256_shuffle_epi8(_mm256_blend_epi16(v, u, 0xAA), swap16());  // (u1, v0)
    const __m256i sum = _mm256_add_epi16(uv_a, uv_b);
    return _mm256_add_epi16(_mm256_srai_epi16(sum, 8), _mm256_set1_epi16(128));
}

// The packs work within 128-bit halves: put the 32-bit groups back in order.
inline __m256i fix_order(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

inline __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

}  // namespace

void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
    const __m256i y_bias = _mm256_set1_epi16(16);
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const std::uint8_t* a = r0 + 4 * x;
        const std::uint8_t* b = r1 + 4 * x;
        const __m256i p0 = load(a), p1 = load(a + 32), p2 = load(a + 64), p3 = load(a + 96);
        const __m256i q0 = load(b), q1 = load(b + 32), q2 = load(b + 64), q3 = load(b + 96);
        const __m256i ya0 = _mm256_add_epi16(_mm256_packs_epi32(luma32(p0), luma32(p1)), y_bias);
        const __m256i ya1 = _mm256_add_epi16(_mm256_packs_epi32(luma32(p2), luma32(p3)), y_bias);
        const __m256i yb0 = _mm256_add_epi16(_mm256_packs_epi32(luma32(q0), luma32(q1)), y_bias);
        const __m256i yb1 = _mm256_add_epi16(_mm256_packs_epi32(luma32(q2), luma32(q3)), y_bias);
        store(y0 + x, fix_order(_mm256_packus_epi16(ya0, ya1)));
        store(y1 + x, fix_order(_mm256_packus_epi16(yb0, yb1)));
        const __m256i c0 = block_uv(block_avg(p0, q0), block_avg(p1, q1));
        const __m256i c1 = block_uv(block_avg(p2, q2), block_avg(p3, q3));
        store(uv + x, fix_order(_mm256_packus_epi16(c0, c1)));
    }
    convert_kernel::scalar_row_pair(r0, r1, y0, y1, uv, x, width);
}

}  // namespace vantle::convert_detail
#pragma GCC pop_options
#endif
