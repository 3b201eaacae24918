/*
 * Draws test pictures as pure functions of pattern, frame index and size, and reads the frame
 * index back out of the counter picture. JSON is turned into a pattern, the renderer paints one
 * row per distinct region and copies it downwards, and noise alone is computed pixel by pixel.
 * Both pixel layouts go through the same pixel writer, which uses a lazily built table for
 * half-float output. The renderer and the decoder share no geometry code, so band height, cell
 * count and bit order must be changed in both together.
 */
#include "platform/sim/patterns.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace vantle::platform::sim {

namespace {

struct Px {
    std::uint8_t b, g, r;
};

// Half-float bits of the linear value of each 8-bit sRGB code.
const std::array<std::uint16_t, 256>& srgb_code_to_half() {
    // Filled on first use and constant afterwards; initialization of a function-local static is
    // thread-safe, so renderers may share it. Code 255 is linear 1.0 and becomes 0x3C00.
    static const std::array<std::uint16_t, 256> table = [] {
        std::array<std::uint16_t, 256> t{};
        for (int i = 0; i < 256; ++i) {
            const double s = i / 255.0;
            const double lin = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
            t[static_cast<std::size_t>(i)] = float_to_half(static_cast<float>(lin));
        }
        return t;
    }();
    return table;
}

void put_px(std::uint8_t* row, std::size_t x, Px p, bool half) {
    if (!half) {
        std::uint8_t* d = row + x * 4;
        d[0] = p.b;
        d[1] = p.g;
        d[2] = p.r;
        d[3] = 255;
        return;
    }
    const auto& t = srgb_code_to_half();
    // The half-float layout runs red, green, blue, alpha, the reverse colour order of the 8-bit
    // branch. 0x3C00 is 1.0, an opaque alpha.
    const std::uint16_t v[4] = {t[p.r], t[p.g], t[p.b], 0x3C00};
    std::memcpy(row + x * 8, v, 8);
}

void put_linear(std::uint8_t* row, std::size_t x, float r, float g, float b) {
    const std::uint16_t v[4] = {float_to_half(r), float_to_half(g), float_to_half(b), 0x3C00};
    std::memcpy(row + x * 8, v, 8);
}

std::uint64_t counter_value(const Pattern& p, std::uint64_t index) {
    return p.kind == Pattern::Kind::Frozen ? p.frozen_at : index;
}

void render_band(std::uint64_t value, std::size_t width, bool half, std::uint8_t* row) {
    for (std::size_t x = 0; x < width; ++x) {
        const std::size_t cell = std::min<std::size_t>(x * kCounterBits / width, kCounterBits - 1);
        // Cell 0 shows bit 23 and cell 23 shows bit 0. Higher bits are not drawn, so index
        // 16777216 (2^24) looks the same as index 0.
        const bool bit = (value >> (kCounterBits - 1 - cell)) & 1u;
        put_px(row, x, bit ? Px{255, 255, 255} : Px{0, 0, 0}, half);
    }
}

void render_background(std::uint64_t index, std::size_t width, bool half, std::uint8_t* row) {
    // Red stays in 64..191 and blue in 65..160, so neither cast wraps. The differing periods, 128
    // and 96, make a colour pair return only after 384 frames.
    const Px bg{static_cast<std::uint8_t>(64 + index % 128), 96,
                static_cast<std::uint8_t>(160 - index % 96)};
    const std::size_t bar_w = std::max<std::size_t>(width / 32, 1);
    // The bar moves 8 pixels per frame and wraps: at width 1920 it is 60 wide, and frame 250 puts
    // it at 2000 % 1920 = 80. Near the right edge it is cut off, not continued on the left.
    const std::size_t bar_x = width > 0 ? (index * 8) % width : 0;
    for (std::size_t x = 0; x < width; ++x) {
        const bool on_bar = x >= bar_x && x < bar_x + bar_w;
        put_px(row, x, on_bar ? Px{230, 230, 230} : bg, half);
    }
}

// Repeats row `from`, which must already be painted, down to row `to` - 1. Only `row_bytes` are
// copied, which keeps the padding of each row untouched.
void fill_rows(std::uint8_t* out, std::size_t stride, std::size_t from, std::size_t to,
               std::size_t row_bytes) {
    for (std::size_t y = from + 1; y < to; ++y)
        std::memcpy(out + y * stride, out + from * stride, row_bytes);
}

}  // namespace

std::uint16_t float_to_half(float f) {
    std::uint32_t x;
    std::memcpy(&x, &f, 4);
    const std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    const std::uint32_t exp = (x >> 23) & 0xFFu;
    std::uint32_t mant = x & 0x7FFFFFu;
    // Infinity keeps a zero mantissa; a NaN gets a mantissa bit set so that it does not turn into
    // infinity.
    if (exp == 0xFF) return static_cast<std::uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0u));
    // Changes the exponent bias from 127 to 15: 1.0 has exponent 127, giving 15 and the bits
    // 0x3C00.
    const int e = static_cast<int>(exp) - 127 + 15;
    if (e >= 31) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Results too small for a normal half become subnormal, with the implicit leading one written
    // into the mantissa. For 2^-24, e is -9 and the shift 23, which gives 1, the smallest
    // subnormal. Below e = -10 the value is under half of that and rounds to a signed zero.
    if (e <= 0) {
        if (e < -10) return sign;
        mant |= 0x800000u;
        const int shift = 14 - e;
        std::uint32_t half = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t mid = 1u << (shift - 1);
        if (rem > mid || (rem == mid && (half & 1u))) ++half;
        return static_cast<std::uint16_t>(sign | half);
    }
    std::uint32_t half = (static_cast<std::uint32_t>(e) << 10) | (mant >> 13);
    const std::uint32_t rem = mant & 0x1FFFu;
    // The carry is correct even at the top: 65520 is a tie above the odd 0x7BFF, so it rounds to
    // 0x7C00, infinity.
    if (rem > 0x1000u || (rem == 0x1000u && (half & 1u))) ++half;  // may carry into exp
    return static_cast<std::uint16_t>(sign | half);
}

Result<Pattern> pattern_from_json(const json::Json& v) {
    Pattern p;
    if (v.is_string()) {
        const auto s = v.get<std::string>();
        if (s == "counter") p.kind = Pattern::Kind::Counter;
        else if (s == "black") p.kind = Pattern::Kind::Black;
        else if (s == "near-black") p.kind = Pattern::Kind::NearBlack;
        else if (s == "frozen") p.kind = Pattern::Kind::Frozen;
        else if (s == "noise") p.kind = Pattern::Kind::Noise;
        else if (s == "hdr") p.kind = Pattern::Kind::Hdr;
        else return Err("unknown pattern `" + s + "`");
        return p;
    }
    if (v.is_object() && v.size() == 1 && v.contains("solid")) {
        const auto& c = v["solid"];
        if (!c.is_array() || c.size() != 3) return Err("solid needs [blue, green, red]");
        for (std::size_t i = 0; i < 3; ++i) {
            if (!c[i].is_number_integer() || c[i].get<std::int64_t>() < 0 || c[i].get<std::int64_t>() > 255)
                return Err("solid needs [blue, green, red] in 0..255");
            p.bgr[i] = static_cast<std::uint8_t>(c[i].get<std::uint64_t>());
        }
        p.kind = Pattern::Kind::Solid;
        return p;
    }
    if (v.is_object() && v.size() == 1 && v.contains("frozen")) {
        if (!v["frozen"].is_number_integer() || v["frozen"].get<std::int64_t>() < 0)
            return Err("frozen needs a frame index");
        p.kind = Pattern::Kind::Frozen;
        p.frozen_at = v["frozen"].get<std::uint64_t>();
        return p;
    }
    return Err("a pattern is a name, {\"solid\":[b,g,r]} or {\"frozen\":index}");
}

json::Json pattern_to_json(const Pattern& p) {
    switch (p.kind) {
        case Pattern::Kind::Counter: return "counter";
        case Pattern::Kind::Black: return "black";
        case Pattern::Kind::NearBlack: return "near-black";
        // Written as an object to keep the index. The plain name "frozen" parses to index 0, so it
        // comes back as {"frozen": 0}.
        case Pattern::Kind::Frozen: return json::Json{{"frozen", p.frozen_at}};
        case Pattern::Kind::Noise: return "noise";
        case Pattern::Kind::Hdr: return "hdr";
        case Pattern::Kind::Solid:
            return json::Json{{"solid", json::Json::array({p.bgr[0], p.bgr[1], p.bgr[2]})}};
    }
    return "counter";
}

void render_frame(const Pattern& p, std::uint64_t index, std::size_t width, std::size_t height,
                  std::size_t stride, bool half, std::uint8_t* out) {
    if (width == 0 || height == 0) return;
    const std::size_t bpp = half ? 8 : 4;
    const std::size_t row_bytes = width * bpp;
    using K = Pattern::Kind;
    switch (p.kind) {
        case K::Black:
        case K::NearBlack:
        case K::Solid: {
            const Px c = p.kind == K::Black       ? Px{0, 0, 0}
                         : p.kind == K::NearBlack ? Px{4, 4, 4}
                                                  : Px{p.bgr[0], p.bgr[1], p.bgr[2]};
            for (std::size_t x = 0; x < width; ++x) put_px(out, x, c, half);
            fill_rows(out, stride, 0, height, row_bytes);
            return;
        }
        case K::Noise: {
            // The generator is seeded from the index alone, so a frame can be drawn again
            // identically in any order. Its state runs on from row to row, which is why no row can
            // be copied here.
            std::uint64_t s = index * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
            for (std::size_t y = 0; y < height; ++y) {
                std::uint8_t* row = out + y * stride;
                for (std::size_t x = 0; x < width; ++x) {
                    s ^= s << 13;
                    s ^= s >> 7;
                    s ^= s << 17;
                    put_px(row, x,
                           Px{static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
                              static_cast<std::uint8_t>(s >> 16)},
                           half);
                }
            }
            return;
        }
        case K::Counter:
        case K::Frozen:
        case K::Hdr: {
            const std::uint64_t value = counter_value(p, index);
            // A frozen picture takes its background as well as its band from `frozen_at`, so
            // successive frames are identical byte for byte.
            const std::uint64_t look = p.kind == K::Frozen ? p.frozen_at : index;
            const std::size_t band = std::max<std::size_t>(height / 6, 1);
            render_band(value, width, half, out);
            fill_rows(out, stride, 0, std::min(band, height), row_bytes);
            // Happens for a picture one row high, where the band is the whole picture and no row
            // is left below it.
            if (band >= height) return;
            std::uint8_t* row = out + band * stride;
            if (p.kind == K::Hdr && half) {
                // A ramp from black to four times SDR white.
                for (std::size_t x = 0; x < width; ++x) {
                    // Red reaches 1.0 a quarter of the way across (x = 480 of 1920) and ends just
                    // below 4.0. In 8-bit output the HDR pattern gets the ordinary counter
                    // background instead.
                    const float v = 4.0f * static_cast<float>(x) / static_cast<float>(width);
                    put_linear(row, x, v, v * 0.8f, v * 0.6f);
                }
            } else {
                render_background(look, width, half, row);
            }
            fill_rows(out, stride, band, height, row_bytes);
            return;
        }
    }
}

std::optional<std::uint64_t> decode_counter(const std::uint8_t* bgra, std::size_t width,
                                            std::size_t height, std::size_t stride) {
    // Each cell needs at least one pixel of width, and six rows give a band of one row.
    if (bgra == nullptr || width < static_cast<std::size_t>(kCounterBits) || height < 6)
        return std::nullopt;
    const std::size_t band = std::max<std::size_t>(height / 6, 1);
    const std::size_t y = band / 2;
    std::uint64_t value = 0;
    for (int cell = 0; cell < kCounterBits; ++cell) {
        const std::size_t x0 = static_cast<std::size_t>(cell) * width / kCounterBits;
        const std::size_t x1 = static_cast<std::size_t>(cell + 1) * width / kCounterBits;
        // Sampling the middle of a cell keeps away from edges that scaling blurs. At 1920x1080 a
        // cell is 80 wide and the band 180 high, so cell 0 is read at x = 40, y = 90.
        const std::size_t x = (x0 + x1) / 2;
        const std::uint8_t* px = bgra + y * stride + x * 4;
        const int level = (px[0] + px[1] + px[2]) / 3;
        // One unclear cell rejects the whole picture: averages up to 64 count as black and from
        // 192 as white. An all-black picture passes this test and decodes as 0, not as none.
        if (level > 64 && level < 192) return std::nullopt;
        value = (value << 1) | (level >= 192 ? 1u : 0u);
    }
    return value;
}

}  // namespace vantle::platform::sim
