/*
 * Checks the three steps that reshape a BGRA picture: scaling down to a height cap, fitting into a
 * fixed canvas with black bars, and cropping to even sides. Source pictures carry their own
 * coordinates in their colours, so a test reads an output pixel and learns which source pixel it
 * came from. Each test has its own pool, which supplies the output buffers. Rows are tightly
 * packed, so the helpers that read pixels need the width of the picture they look at.
 */
#include "capture/frame_shaping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace vantle::capture {
namespace {

// A picture whose pixel (x, y) is (x & 0xFF, y & 0xFF, x >> 8 | (y >> 8) << 4, 255).
FrameRef picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            // The high bits of both coordinates share this byte, four bits each, so coordinates up
            // to 4095 survive. Pixel (1279, 719) is stored as 255, 207, 36: 1279 is 4 × 256 + 255,
            // 719 is 2 × 256 + 207, and 36 is 4 | 2 << 4.
            p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
            p[3] = 255;
        }
    return frame_from_bytes(px.data(), px.size());
}

// Undoes the packing of `picture` and gives the source (x, y) held at a pixel of `f`. `w` must be
// the width of `f` itself, not of the source.
std::pair<std::uint32_t, std::uint32_t> at(const FrameRef& f, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    const auto* p = f.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    return {p[0] | ((p[2] & 0xF) << 8), p[1] | ((p[2] >> 4) << 8)};
}

// Source pixel (0, 0) has these same bytes, so a bar can't be told from the picture's corner.
// Probe a place that maps elsewhere, or use `at`.
bool black(const FrameRef& f, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    const auto* p = f.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
}

TEST(FrameShaping, DownscaleToTheCap) {
    FramePool pool;
    struct Case {
        std::uint32_t w, h;
        std::optional<std::uint32_t> cap;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> out;
    };
    // Both sides come out even: a cap of 721 on 1920 × 1200 gives 1152 × 720, the same as a cap of
    // 720. A height already within the cap, a cap of 0 or 1, and no cap at all give no result, and
    // the caller keeps its picture.
    for (const Case& c : {Case{2560, 1440, 720, std::make_pair(1280u, 720u)},
                          Case{1920, 1200, 720, std::make_pair(1152u, 720u)},
                          Case{1920, 1200, 721, std::make_pair(1152u, 720u)},
                          Case{1280, 720, 720, std::nullopt}, Case{1280, 720, 1000, std::nullopt},
                          Case{1280, 720, 1, std::nullopt}, Case{1280, 720, 0, std::nullopt},
                          Case{1280, 720, std::nullopt, std::nullopt}}) {
        auto r = downscale_to_cap(picture(c.w, c.h), c.cap, c.w, c.h, pool);
        if (!c.out) {
            EXPECT_FALSE(r) << c.w << "x" << c.h;
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ(std::make_pair(r->width, r->height), *c.out);
        EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
    }
    // Nearest neighbour: target (i, j) reads source (trunc(i × h/nh), trunc(j × w/nw)).
    auto src = picture(2560, 1440);
    auto r = downscale_to_cap(src, 720, 2560, 1440, pool);
    EXPECT_EQ(at(r->pixels, 1280, 0, 0), std::make_pair(0u, 0u));
    // The scale is exactly 2, so the last target pixel reads 1279 × 2 = 2558 and 719 × 2 = 1438,
    // not the source's last column and row.
    EXPECT_EQ(at(r->pixels, 1280, 1279, 719), std::make_pair(2558u, 1438u));
    EXPECT_EQ(at(r->pixels, 1280, 333, 111), std::make_pair(666u, 222u));
    // A buffer shorter than its size says is left alone.
    EXPECT_FALSE(downscale_to_cap(picture(100, 100), 50, 100, 200, pool));
}

TEST(FrameShaping, Letterbox) {
    FramePool pool;
    // Same shape: the whole canvas.
    auto full = letterbox_into(picture(1280, 720), 1280, 720, 1920, 1080, pool);
    // Target (3, 2) reads source (2, 1), which isn't black; target (0, 0) would prove nothing.
    EXPECT_FALSE(black(full, 1920, 3, 2));
    EXPECT_EQ(at(full, 1920, 1919, 1079), std::make_pair(1279u, 719u));

    // Narrower: drawn 1350 × 1080 at x0 = 284.
    auto tall = letterbox_into(picture(1280, 1024), 1280, 1024, 1920, 1080, pool);
    // Height decides: 1280 × 1080 / 1024 = 1350. Half of the 570 spare columns is 285, and the
    // start lies on the even column 284, so the picture covers columns 284 to 1633 and the right
    // bar is two columns wider.
    EXPECT_TRUE(black(tall, 1920, 0, 500));
    EXPECT_TRUE(black(tall, 1920, 283, 500));
    EXPECT_FALSE(black(tall, 1920, 284, 500));
    EXPECT_EQ(at(tall, 1920, 284, 0), std::make_pair(0u, 0u));
    EXPECT_FALSE(black(tall, 1920, 1633, 500));
    EXPECT_TRUE(black(tall, 1920, 1634, 500));
    EXPECT_TRUE(black(tall, 1920, 1919, 500));

    // Wider: drawn 1920 × 800 at y0 = 140.
    auto wide = letterbox_into(picture(1920, 800), 1920, 800, 1920, 1080, pool);
    // Drawn at its own size, with (1080 − 800) / 2 = 140 black rows above and below, so rows 140
    // to 939 hold the picture.
    EXPECT_TRUE(black(wide, 1920, 960, 139));
    EXPECT_EQ(at(wide, 1920, 960, 140), std::make_pair(960u, 0u));
    EXPECT_EQ(at(wide, 1920, 960, 939), std::make_pair(960u, 799u));
    EXPECT_TRUE(black(wide, 1920, 960, 940));

    // A picture shorter than it says leaves the canvas black; a tiny canvas is not overrun.
    auto empty = letterbox_into(picture(10, 10), 100, 100, 64, 64, pool);
    EXPECT_TRUE(black(empty, 64, 32, 32));
    auto tiny = letterbox_into(picture(10, 10), 10, 10, 1, 1, pool);
    EXPECT_EQ(tiny.size(), 4u);
}

TEST(FrameShaping, EvenCrop) {
    FramePool pool;
    auto even = picture(1920, 1080);
    auto same = even_crop_frame(even, 1920, 1080, pool);
    EXPECT_TRUE(same.pixels.same_buffer(even));  // no copy
    // The even picture didn't take a buffer from the pool either.
    EXPECT_EQ(pool.allocations(), 0u);
    auto odd = even_crop_frame(picture(1919, 1081), 1919, 1081, pool);
    EXPECT_EQ(odd.width, 1918u);
    EXPECT_EQ(odd.height, 1080u);
    EXPECT_EQ(odd.pixels.size(), 1918u * 1080 * 4);
    // The row length shrinks from 1919 to 1918 pixels, so rows must be copied one by one. A single
    // block copy would shift each row by one more pixel, which shows most at the last row.
    EXPECT_EQ(at(odd.pixels, 1918, 1917, 1079), std::make_pair(1917u, 1079u));
    EXPECT_EQ(at(odd.pixels, 1918, 5, 7), std::make_pair(5u, 7u));
}

}  // namespace
}  // namespace vantle::capture
