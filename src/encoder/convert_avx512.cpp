// The AVX-512 build of the row-pair kernel (byte and word instructions, and the byte
// dot product of VNNI). Only this file is compiled for that target, and it is called only
// after the processor said it has both. Like the AVX2 file it includes nothing but the
// intrinsics, so no shared inline function gets an AVX-512 copy from here.
//
// The same arithmetic as the AVX2 kernel on registers twice as wide; the luma sum is
// one byte dot product into a 32-bit lane that starts at 16 << 8, so the shift leaves
// the sum plus its offset (16 << 8 is a multiple of 256, so the shift is unchanged).
#if defined(__x86_64__)
#pragma GCC target("avx512f,avx512bw,avx512vnni,avx2")
// g++ 12's own AVX-512 headers start some results from an undefined register and then
// warn that it may be used uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace vantle::convert_detail {

void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::size_t width);

namespace {

// Constants are made inside the functions, never at start-up (which would run AVX-512
// instructions on every machine). Per 128-bit quarter, as in the AVX2 kernel: each
// pixel as (B, G, R, G) for the luma products, the channels of each horizontal pixel
// pair side by side for the chroma sums, and the two 16-bit halves of every 32 bits
// swapped.
inline __m512i per_quarter(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7, char a8,
                           char a9, char a10, char a11, char a12, char a13, char a14, char a15) {
    return _mm512_broadcast_i32x4(_mm_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15));
}
inline __m512i luma_shuffle() { return per_quarter(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13); }
inline __m512i pair_shuffle() { return per_quarter(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15); }
inline __m512i swap16() { return per_quarter(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13); }
// The packs work within 128-bit quarters: 32-bit group 4 q + k holds the k-th source
// register's quarter q; this puts them back in order.
inline __m512i pack_order() { return _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15); }

constexpr std::int32_t bytes4(int a, int b, int c, int d) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(a) & 0xFFu) |
                                     ((static_cast<std::uint32_t>(b) & 0xFFu) << 8) |
                                     ((static_cast<std::uint32_t>(c) & 0xFFu) << 16) |
                                     ((static_cast<std::uint32_t>(d) & 0xFFu) << 24));
}

// The luma of 16 pixels plus its offset of 16, one per 32-bit lane. 129 G is split as
// 67 G beside 25 B and 62 G beside 66 R (as in the AVX2 kernel).
inline __m512i luma32(__m512i p) {
    const __m512i sum = _mm512_dpbusd_epi32(_mm512_set1_epi32(16 << 8), _mm512_shuffle_epi8(p, luma_shuffle()),
                                            _mm512_set1_epi32(bytes4(25, 67, 66, 62)));
    return _mm512_srli_epi32(sum, 8);
}

// Rounded 2x2 averages, 16 bits a channel: (B, G, R, A) of the 8 blocks of 16 pixels on
// two rows.
inline __m512i block_avg(__m512i p, __m512i q) {
    const __m512i ones = _mm512_set1_epi8(1);
    const __m512i s = _mm512_add_epi16(_mm512_maddubs_epi16(_mm512_shuffle_epi8(p, pair_shuffle()), ones),
                                       _mm512_maddubs_epi16(_mm512_shuffle_epi8(q, pair_shuffle()), ones));
    return _mm512_srli_epi16(_mm512_add_epi16(s, _mm512_set1_epi16(2)), 2);
}

// (U, V) as 16-bit lanes for the 16 blocks of two average registers (byte products
// within +-28560: the saturating multiply-add is exact).
inline __m512i block_uv(__m512i a0, __m512i a1) {
    const __m512i avg8 = _mm512_packus_epi16(a0, a1);
    const __m512i u = _mm512_maddubs_epi16(avg8, _mm512_set1_epi32(bytes4(112, -74, -38, 0)));
    const __m512i v = _mm512_maddubs_epi16(avg8, _mm512_set1_epi32(bytes4(-18, -94, 112, 0)));
    constexpr __mmask32 kOdd = 0xAAAAAAAAu;
    const __m512i uv_a = _mm512_mask_blend_epi16(kOdd, u, v);                                 // (u0, v1)
    const __m512i uv_b = _mm512_shuffle_epi8(_mm512_mask_blend_epi16(kOdd, v, u), swap16());  // (u1, v0)
    const __m512i sum = _mm512_add_epi16(uv_a, uv_b);
    return _mm512_add_epi16(_mm512_srai_epi16(sum, 8), _mm512_set1_epi16(128));
}

inline __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
inline void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

}  // namespace

void row_pair_avx512(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                     std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
    std::size_t x = 0;
    for (; x + 64 <= width; x += 64) {
        const std::uint8_t* a = r0 + 4 * x;
        const std::uint8_t* b = r1 + 4 * x;
        const __m512i p0 = load(a), p1 = load(a + 64), p2 = load(a + 128), p3 = load(a + 192);
        const __m512i q0 = load(b), q1 = load(b + 64), q2 = load(b + 128), q3 = load(b + 192);
        const __m512i ya0 = _mm512_packs_epi32(luma32(p0), luma32(p1));
        const __m512i ya1 = _mm512_packs_epi32(luma32(p2), luma32(p3));
        const __m512i yb0 = _mm512_packs_epi32(luma32(q0), luma32(q1));
        const __m512i yb1 = _mm512_packs_epi32(luma32(q2), luma32(q3));
        store(y0 + x, _mm512_permutexvar_epi32(pack_order(), _mm512_packus_epi16(ya0, ya1)));
        store(y1 + x, _mm512_permutexvar_epi32(pack_order(), _mm512_packus_epi16(yb0, yb1)));
        const __m512i c0 = block_uv(block_avg(p0, q0), block_avg(p1, q1));
        const __m512i c1 = block_uv(block_avg(p2, q2), block_avg(p3, q3));
        store(uv + x, _mm512_permutexvar_epi32(pack_order(), _mm512_packus_epi16(c0, c1)));
    }
    // What is left (less than 64 pixels, an even count) goes through the AVX2 kernel.
    if (x < width) row_pair_avx2(r0 + 4 * x, r1 + 4 * x, y0 + x, y1 + x, uv + x, width - x);
}

}  // namespace vantle::convert_detail
#endif
