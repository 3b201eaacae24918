/*
 * Turns BGRA pixels into luma and chroma, two source rows at a time, because one chroma row covers
 * two picture rows. Each entry point checks dimensions and buffer lengths, then hands row pairs to
 * a function chosen for the processor. The NV12 paths write straight into the destination, while
 * the I420 path splits its chroma from a small stack buffer. The pointer arithmetic relies on
 * those checks, so they must stay ahead of it.
 */
#include "encoder/convert.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "encoder/convert_kernel.h"

namespace vantle {
namespace convert_detail {
namespace {

void row_pair_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                     std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
    convert_kernel::scalar_row_pair(r0, r1, y0, y1, uv, 0, width);
}

#if defined(__x86_64__)
// SSE2 is part of every x86-64 processor.
struct Sse2 {
    using V = __m128i;
    static constexpr std::size_t kPixels = 4;
    static V load(const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void store(std::uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static V and_(V a, V b) { return _mm_and_si128(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V srli16(V a, int n) { return _mm_srli_epi16(a, n); }
    static V srli32(V a, int n) { return _mm_srli_epi32(a, n); }
    // Chroma sums can be negative, so this shift must carry the sign: pure blue gives V = -18 *
    // 255 = -4590, which becomes -18 after shifting by 8 and 110 after adding 128.
    static V srai32(V a, int n) { return _mm_srai_epi32(a, n); }
    static V srli64(V a, int n) { return _mm_srli_epi64(a, n); }
    static V slli64(V a, int n) { return _mm_slli_epi64(a, n); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V packus16(V a, V b) { return _mm_packus_epi16(a, b); }
    static V set1_16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
    static V set1_32(std::int32_t v) { return _mm_set1_epi32(v); }
    static V set1_64(std::int64_t v) { return _mm_set1_epi64x(v); }
    // With 128-bit registers the packs already leave pixels in order; wider registers pack within
    // each 128-bit part and need a permutation here.
    static V fix_order(V v) { return v; }
};

void row_pair_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
    // The vector loop takes 4 registers of 4 pixels a step, so the tail starts on a 2x2 block
    // boundary. Width 38 gives 32 vector pixels and 6 plain ones.
    const std::size_t done = convert_kernel::vector_row_pair<Sse2>(r0, r1, y0, y1, uv, width);
    convert_kernel::scalar_row_pair(r0, r1, y0, y1, uv, done, width);
}
#endif

bool mul_overflows(std::size_t a, std::size_t b, std::size_t* out) {
    return __builtin_mul_overflow(a, b, out);
}

// The three checks, in order; `dst_len` is the destination's total length.
// `split_ok` is false when separate planes add up right but are not split right.
Status check_sizes(std::size_t src_len, std::size_t width, std::size_t height,
                   std::size_t dst_len, bool split_ok = true) {
    // Chroma comes from 2x2 blocks, so an odd side would leave part of a block. Zero is even and
    // passes: an empty picture with empty buffers is valid.
    if (width % 2 != 0 || height % 2 != 0) {
        return Err(fmt::format("BGRA→NV12 needs even dimensions, got {}x{}", width, height));
    }
    std::size_t pixels = 0, src_want = 0;
    const bool too_big = mul_overflows(width, height, &pixels) || mul_overflows(pixels, 4, &src_want);
    if (too_big || src_len != src_want) {
        // A size whose byte count overflows can never match; name the largest count.
        if (too_big) src_want = SIZE_MAX;
        return Err(fmt::format("BGRA→NV12 source is {} bytes, expected {} for {}x{}", src_len,
                               src_want, width, height));
    }
    // Cannot overflow, as pixels * 4 already fitted. For 4x2, 8 pixels need 32 source bytes and 12
    // destination bytes: 8 luma and 4 chroma.
    const std::size_t dst_want = pixels / 2 * 3;  // pixels is even
    if (dst_len != dst_want || !split_ok) {
        return Err(fmt::format("BGRA→NV12 destination is {} bytes, expected {} for {}x{}",
                               dst_len, dst_want, width, height));
    }
    return Ok();
}

void convert_frame(RowPairFn fn, const std::uint8_t* src, std::size_t stride, std::size_t width,
                   std::size_t height, std::uint8_t* y, std::uint8_t* uv) {
    // Both luma rows and the chroma row of a row pair in one pass: the second read of
    // the source rows comes from the cache instead of memory.
    for (std::size_t j = 0; j < height / 2; ++j) {
        // The stride applies to the source only; both output planes are packed. For width 4 and j
        // = 1, source rows 2 and 3 go to luma offsets 8 and 12 and chroma offset 4.
        const std::uint8_t* r0 = src + 2 * j * stride;
        fn(r0, r0 + stride, y + 2 * j * width, y + (2 * j + 1) * width, uv + j * width, width);
    }
}

}  // namespace

RowPairFn row_pair_fn(Kernel k) {
    switch (k) {
        case Kernel::Scalar:
            return &row_pair_scalar;
        case Kernel::Sse2:
#if defined(__x86_64__)
            return &row_pair_sse2;
#else
            return nullptr;
#endif
        case Kernel::Avx2:
#if defined(__x86_64__)
            if (__builtin_cpu_supports("avx2")) return &row_pair_avx2;
#endif
            return nullptr;
        case Kernel::Avx512:
#if defined(__x86_64__)
            // AVX2 is required too because row_pair_avx512 passes a remainder below 64 pixels to
            // row_pair_avx2.
            if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
                __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni"))
                return &row_pair_avx512;
#endif
            return nullptr;
    }
    return nullptr;
}

Kernel best_kernel() {
    // Tries the widest kernel first and ends at Scalar, which exists in every build, so
    // row_pair_fn of the result is not null.
    static const Kernel best = [] {
        if (row_pair_fn(Kernel::Avx512)) return Kernel::Avx512;
        if (row_pair_fn(Kernel::Avx2)) return Kernel::Avx2;
        if (row_pair_fn(Kernel::Sse2)) return Kernel::Sse2;
        return Kernel::Scalar;
    }();
    return best;
}

Status bgra_to_nv12_with(Kernel k, std::span<const std::uint8_t> src, std::size_t width,
                         std::size_t height, std::span<std::uint8_t> dst) {
    VANTLE_TRY(check_sizes(src.size(), width, height, dst.size()));
    const std::size_t luma = width * height;
    convert_frame(row_pair_fn(k), src.data(), width * 4, width, height, dst.data(), dst.data() + luma);
    return Ok();
}

}  // namespace convert_detail

Status bgra_to_nv12(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                    std::span<std::uint8_t> dst) {
    static const convert_detail::Kernel kernel = convert_detail::best_kernel();
    return convert_detail::bgra_to_nv12_with(kernel, src, width, height, dst);
}

Status bgra_rows_to_nv12(std::span<const std::uint8_t> src, std::size_t stride, std::size_t width,
                         std::size_t height, std::span<std::uint8_t> dst) {
    using convert_detail::check_sizes;
    using convert_detail::mul_overflows;
    if (width % 2 != 0 || height % 2 != 0) return check_sizes(0, width, height, dst.size());
    // The last row needs only its own pixels, not the padding after them.
    std::size_t row = 0, need = 0;
    // need becomes (height - 1) * stride + row: width 4, height 2 and stride 20 give 20 + 16 = 36
    // bytes, not 40. Height 0 is handled apart because height - 1 would wrap. After an overflow
    // the wrapped values go unused, since fits is false.
    const bool fits = !mul_overflows(width, 4, &row) && stride >= row &&
                      (height == 0 ||
                       (!mul_overflows(stride, height - 1, &need) && !__builtin_add_overflow(need, row, &need)));
    if (!fits || src.size() < need)
        return Err(fmt::format("BGRA→NV12 source is {} bytes, too short for {}x{} with rows {} bytes apart",
                               src.size(), width, height, stride));
    // row * height is at most need, so it cannot overflow, and it equals the source length
    // check_sizes expects; only the destination can still be refused.
    VANTLE_TRY(check_sizes(row * height, width, height, dst.size()));
    static const convert_detail::Kernel kernel = convert_detail::best_kernel();
    convert_detail::convert_frame(convert_detail::row_pair_fn(kernel), src.data(), stride, width, height,
                                  dst.data(), dst.data() + width * height);
    return Ok();
}

Status bgra_to_i420(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                    std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                    std::span<std::uint8_t> v) {
    // The three planes together are the NV12 length; each must also have its own size.
    const std::size_t quarter = (width / 2) * (height / 2);
    // With the total checked as well, this also fixes the size of Y. For 4x4 the planes are 16, 4
    // and 4 bytes; 16, 3 and 5 also total 24 but are refused.
    const bool split_ok = u.size() == quarter && v.size() == quarter;
    VANTLE_TRY(convert_detail::check_sizes(src.size(), width, height,
                                           y.size() + u.size() + v.size(), split_ok));
    const auto fn = convert_detail::row_pair_fn(convert_detail::best_kernel());
    // The kernel writes interleaved chroma: convert pieces of a row pair into a small
    // chroma row on the stack, then split it into the two planes.
    constexpr std::size_t kPiece = 1024;
    alignas(64) std::uint8_t uv[kPiece];
    const std::size_t stride = width * 4;
    const std::size_t half = width / 2;
    for (std::size_t j = 0; j < height / 2; ++j) {
        const std::uint8_t* r0 = src.data() + 2 * j * stride;
        std::uint8_t* y0 = y.data() + 2 * j * width;
        // Pieces must begin at an even pixel to keep 2x2 blocks whole. As 1024 is a multiple of
        // 64, only the last piece can leave a vector tail: width 2500 becomes 1024, 1024 and 452.
        for (std::size_t x = 0; x < width; x += kPiece) {
            const std::size_t n = std::min(kPiece, width - x);
            // Luma goes directly to its plane; uv is overwritten by each piece, so it must be
            // split before the next call.
            fn(r0 + 4 * x, r0 + stride + 4 * x, y0 + x, y0 + width + x, uv, n);
            std::uint8_t* up = u.data() + j * half + x / 2;
            std::uint8_t* vp = v.data() + j * half + x / 2;
            for (std::size_t i = 0; i < n / 2; ++i) {
                up[i] = uv[2 * i];
                vp[i] = uv[2 * i + 1];
            }
        }
    }
    return Ok();
}

}  // namespace vantle
