/*
 * Fits captured BGRA pictures to the sizes an encoder takes, by choosing source pixels and copying
 * them whole, four bytes at a time, without blending. The three public functions share one
 * pattern: check the stated size against the buffer, work out even target sizes, take a buffer
 * from the pool, fill it and freeze it. The source is only read, so other holders of it are
 * undisturbed. Column lookups live in per-thread vectors, so threads share no scratch state here.
 */
#include "capture/frame_shaping.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vantle::capture {

namespace {

// The 64-bit product keeps large sizes from wrapping; an empty reference fails too.
bool holds(const FrameRef& p, std::uint64_t w, std::uint64_t h) { return p && p.size() >= w * h * 4; }

// Source columns for each drawn column, kept per thread so that steady sizes reuse it.
const std::vector<std::uint32_t>& column_map(std::uint32_t drawn, std::uint32_t src_w) {
    // The returned reference shows this thread's latest sizes: a later call with other sizes
    // rewrites it.
    thread_local std::vector<std::uint32_t> map;
    thread_local std::uint32_t for_drawn = 0, for_src = 0;
    if (for_drawn != drawn || for_src != src_w || map.size() != drawn) {
        map.resize(drawn);
        for (std::uint32_t c = 0; c < drawn; ++c)
            map[c] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(c) * src_w / drawn);
        for_drawn = drawn;
        for_src = src_w;
    }
    return map;
}

}  // namespace

std::optional<Picture> downscale_to_cap(const FrameRef& picture, std::optional<std::uint32_t> max_height,
                                        std::uint32_t w, std::uint32_t h, FramePool& pool) {
    if (!max_height) return std::nullopt;
    const std::uint32_t c = *max_height;
    if (!(c < h) || !(c > 1)) return std::nullopt;
    if (!holds(picture, w, h)) return std::nullopt;
    const std::uint32_t nh = c & ~1u;
    const std::uint64_t c_even = static_cast<std::uint64_t>(c / 2) * 2;
    // Width follows the height ratio, rounded to nearest and then down to even: 1366×768 capped at
    // 480 gives 854.25, so 854.
    const auto nw = static_cast<std::uint32_t>(((static_cast<std::uint64_t>(w) * c_even + h / 2) / h) & ~1ull);
    // A very narrow picture can round to no columns; it is then left unscaled.
    if (nw == 0) return std::nullopt;
    const float rh = static_cast<float>(h) / static_cast<float>(nh);
    const float rw = static_cast<float>(w) / static_cast<float>(nw);
    WritableFrame out = pool.acquire(static_cast<std::size_t>(nw) * nh * 4);
    const std::uint8_t* src = picture.data();
    std::uint8_t* dst = out.data();
    // Source columns, computed once per picture.
    thread_local std::vector<std::uint32_t> cols;
    // Only grows, so entries past `nw` may be left from a wider picture and are not read.
    if (cols.size() < nw) cols.resize(nw);
    for (std::uint32_t j = 0; j < nw; ++j)
        cols[j] = std::min(static_cast<std::uint32_t>(rw * static_cast<float>(j)), w - 1);
    for (std::uint32_t i = 0; i < nh; ++i) {
        // The clamp keeps float rounding from reaching past the last row.
        const std::uint32_t sr = std::min(static_cast<std::uint32_t>(rh * static_cast<float>(i)), h - 1);
        const std::uint8_t* srow = src + static_cast<std::size_t>(sr) * w * 4;
        std::uint8_t* drow = dst + static_cast<std::size_t>(i) * nw * 4;
        for (std::uint32_t j = 0; j < nw; ++j) std::memcpy(drow + j * 4, srow + std::size_t{cols[j]} * 4, 4);
    }
    return Picture{std::move(out).freeze(), nw, nh};
}

FrameRef letterbox_into(const FrameRef& picture, std::uint32_t sw, std::uint32_t sh, std::uint32_t ew,
                        std::uint32_t eh, FramePool& pool) {
    const std::size_t canvas_px = static_cast<std::size_t>(ew) * eh;
    WritableFrame out = pool.acquire(canvas_px * 4);
    std::uint8_t* dst = out.data();
    // Pool buffers come with old contents, so the whole canvas is painted before any early return.
    for (std::size_t i = 0; i < canvas_px; ++i) {
        const std::uint8_t opaque_black[4] = {0, 0, 0, 255};
        std::memcpy(dst + i * 4, opaque_black, 4);
    }
    // Also guards the divisions by `sw` and `sh` below.
    if (sw == 0 || sh == 0 || ew == 0 || eh == 0 || !holds(picture, sw, sh)) return std::move(out).freeze();

    const std::uint64_t fw = (static_cast<std::uint64_t>(eh) * sw + sh / 2) / sh;
    const std::uint64_t fh = (static_cast<std::uint64_t>(ew) * sh + sw / 2) / sw;
    // Cross-multiplied aspect ratios, which side limits the fit. 640×480 into 1920×1080: 921600 <
    // 691200 is false, so height limits and the picture is drawn 1440×1080 at x offset 240.
    const bool wider = static_cast<std::uint64_t>(ew) * sh < static_cast<std::uint64_t>(eh) * sw;
    std::uint64_t dw = wider ? ew : fw;
    std::uint64_t dh = wider ? fh : eh;
    const std::uint64_t lim_w = ew < 3 ? 2 : ew;
    const std::uint64_t lim_h = eh < 3 ? 2 : eh;
    dw = std::min<std::uint64_t>(dw & ~1ull, lim_w);
    dh = std::min<std::uint64_t>(dh & ~1ull, lim_h);
    // An extremely thin picture still gets two columns or rows.
    if (dw < 2) dw = 2;
    if (dh < 2) dh = 2;
    const std::uint64_t x0 = (ew > dw ? (ew - dw) / 2 : 0) & ~1ull;
    const std::uint64_t y0 = (eh > dh ? (eh - dh) / 2 : 0) & ~1ull;

    const std::uint8_t* src = picture.data();
    const auto& cols = column_map(static_cast<std::uint32_t>(dw), sw);
    // Drawn pixels that would fall outside a tiny canvas are left out.
    const std::uint64_t rows = std::min<std::uint64_t>(dh, eh - y0);
    // On a canvas one pixel wide `dw` is 2, and this cuts it to 1.
    const std::uint64_t width = std::min<std::uint64_t>(dw, ew - x0);
    for (std::uint64_t r = 0; r < rows; ++r) {
        const std::uint64_t sr = r * sh / dh;
        const std::uint8_t* srow = src + sr * sw * 4;
        std::uint8_t* drow = dst + ((y0 + r) * ew + x0) * 4;
        for (std::uint64_t c = 0; c < width; ++c) std::memcpy(drow + c * 4, srow + std::size_t{cols[c]} * 4, 4);
    }
    return std::move(out).freeze();
}

Picture even_crop_frame(const FrameRef& pixels, std::uint32_t w, std::uint32_t h, FramePool& pool) {
    // One test covers both sizes, as an odd bit in either survives the OR. The result shares the
    // caller's buffer.
    if (((w | h) & 1u) == 0 || !holds(pixels, w, h)) return Picture{pixels, w, h};
    const std::uint32_t ew = w & ~1u, eh = h & ~1u;
    const std::size_t row = static_cast<std::size_t>(ew) * 4;
    WritableFrame out = pool.acquire(row * eh);
    // Source rows still step by the uncropped `w`, which skips the dropped column.
    for (std::uint32_t r = 0; r < eh; ++r)
        std::memcpy(out.data() + r * row, pixels.data() + static_cast<std::size_t>(r) * w * 4, row);
    return Picture{std::move(out).freeze(), ew, eh};
}

}  // namespace vantle::capture
