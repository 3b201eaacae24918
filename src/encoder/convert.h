// BGRA to NV12 (and I420) conversion: BT.601 limited range in integer arithmetic, the
// bytes the encoders are fed. Pure functions over caller-owned buffers; no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "util/result.h"

namespace vantle {

// Converts one packed BGRA picture (width * 4 bytes a row, alpha ignored) into NV12:
// a luma plane of width * height bytes, then height / 2 rows of width bytes holding
// U, V pairs. Refuses odd sizes and wrong buffer lengths without writing anything.
Status bgra_to_nv12(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                    std::span<std::uint8_t> dst);

// The same conversion from a picture whose rows lie `stride` bytes apart (a captured
// buffer's own rows, which may carry padding past width * 4 bytes), so that a picture
// needs no packed copy before it is converted. `src` must hold at least
// (height - 1) * stride + width * 4 bytes. Same checks and texts as bgra_to_nv12, the
// source's length counted as width * height * 4 when it holds enough.
Status bgra_rows_to_nv12(std::span<const std::uint8_t> src, std::size_t stride, std::size_t width,
                         std::size_t height, std::span<std::uint8_t> dst);

// The same arithmetic into three planes: Y (width * height), U and V
// ((width / 2) * (height / 2) each). Same checks and texts as bgra_to_nv12, with the
// three planes' lengths checked together as the destination.
Status bgra_to_i420(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                    std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                    std::span<std::uint8_t> v);

namespace convert_detail {

// Converts one row pair (two source rows, their two luma rows and one chroma row).
using RowPairFn = void (*)(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                           std::uint8_t* y1, std::uint8_t* uv, std::size_t width);

enum class Kernel { Scalar, Sse2, Avx2, Avx512 };

// The row-pair function of a kernel; nullptr when this machine or build lacks it.
RowPairFn row_pair_fn(Kernel k);
// The fastest kernel this machine runs (chosen once).
Kernel best_kernel();
// bgra_to_nv12 through a chosen kernel (tests and benchmarks compare them). The kernel
// must exist (row_pair_fn(k) != nullptr).
Status bgra_to_nv12_with(Kernel k, std::span<const std::uint8_t> src, std::size_t width,
                         std::size_t height, std::span<std::uint8_t> dst);

#if defined(__x86_64__)
void row_pair_avx2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                   std::uint8_t* y1, std::uint8_t* uv, std::size_t width);
// AVX-512 with its byte and word instructions and VNNI.
void row_pair_avx512(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                     std::uint8_t* y1, std::uint8_t* uv, std::size_t width);
#endif

}  // namespace convert_detail

}  // namespace vantle
