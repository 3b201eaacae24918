/*
 * Creates blank pictures, checks sizes against the limits and converts between sample layouts.
 * first_frame also turns a decoder that hands out frames one by one into one that returns a single
 * picture.
 */
#include "image/image.h"

namespace vantle::image {

Image blank_image(std::uint32_t width, std::uint32_t height, std::uint8_t channels) {
    Image out;
    out.width = width;
    out.height = height;
    out.channels = channels;
    out.depth = 8;
    // row_bytes() uses width, channels and depth, so those must be set before this line.
    out.pixels.assign(out.row_bytes() * height, 0);
    return out;
}

bool fits_limits(const DecodeLimits& limits, std::uint64_t width, std::uint64_t height,
                 std::uint64_t bytes_per_pixel) {
    // Checking the sides first keeps the product small: with the default limits and 4 bytes a
    // pixel it is at most about 17 GB, far from overflowing 64 bits.
    if (width > limits.max_width || height > limits.max_height) return false;
    return width * height * bytes_per_pixel <= limits.max_bytes;
}

Result<Image> first_frame(const std::function<Status(const FrameSink&)>& decode) {
    Image first;
    bool taken = false;
    Status st = decode([&](const Image& canvas, std::uint32_t) -> Status {
        first = canvas;
        taken = true;
        // This error is only the signal to stop; `taken` tells it from a real failure.
        return Err("first frame taken");
    });
    // Once a frame was taken, the decoder's status no longer matters. A decoder that succeeds
    // without handing over a frame is still an error.
    if (!taken) {
        if (!st.ok()) return std::move(st).take_error();
        return Err("no frame");
    }
    return first;
}

namespace {

// The 8-bit value of sample `i` of a row.
inline std::uint32_t sample8(const std::uint8_t* row, std::size_t i, std::uint8_t depth) {
    if (depth == 8) return row[i];
    const std::uint32_t v = (std::uint32_t(row[2 * i]) << 8) | row[2 * i + 1];
    // Rounds to the nearest value: 0x8000 gives (32768 * 255 + 32767) / 65535 = 128.
    return (v * 255 + 32767) / 65535;
}

}  // namespace

Image to_rgba8(const Image& in) {
    Image out = blank_image(in.width, in.height, 4);
    const std::size_t n = std::size_t(in.width) * in.height;
    const std::uint8_t* src = in.pixels.data();
    std::uint8_t* dst = out.pixels.data();
    const std::uint8_t c = in.channels;
    for (std::size_t p = 0; p < n; ++p) {
        // An index in samples, not bytes; sample8 doubles it for 16-bit pictures.
        const std::size_t s = p * c;
        std::uint32_t r, g, b, a = 255;
        if (c <= 2) {
            r = g = b = sample8(src, s, in.depth);
            if (c == 2) a = sample8(src, s + 1, in.depth);
        } else {
            r = sample8(src, s, in.depth);
            g = sample8(src, s + 1, in.depth);
            b = sample8(src, s + 2, in.depth);
            if (c == 4) a = sample8(src, s + 3, in.depth);
        }
        dst[4 * p] = std::uint8_t(r);
        dst[4 * p + 1] = std::uint8_t(g);
        dst[4 * p + 2] = std::uint8_t(b);
        dst[4 * p + 3] = std::uint8_t(a);
    }
    return out;
}

// The input must be 8-bit RGBA, which is not checked: the loop steps four bytes a pixel. A value
// of 200 at alpha 128 becomes (25600 + 127) / 255 = 100.
Image flatten_over_black(const Image& rgba8) {
    Image out = blank_image(rgba8.width, rgba8.height, 3);
    const std::size_t n = std::size_t(rgba8.width) * rgba8.height;
    const std::uint8_t* s = rgba8.pixels.data();
    std::uint8_t* d = out.pixels.data();
    for (std::size_t p = 0; p < n; ++p, s += 4, d += 3) {
        const std::uint32_t a = s[3];
        d[0] = std::uint8_t((s[0] * a + 127) / 255);
        d[1] = std::uint8_t((s[1] * a + 127) / 255);
        d[2] = std::uint8_t((s[2] * a + 127) / 255);
    }
    return out;
}

}  // namespace vantle::image
