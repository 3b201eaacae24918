/*
 * Decodes an animated PNG into full-size RGBA canvases, passed to a sink one by one with their
 * delays. One walk over the chunks gathers each frame's control data and compressed pieces as
 * views into the input. Each frame is then repacked as a small standalone PNG, so that the
 * ordinary decoder can read it, and drawn onto a canvas that carries over from frame to frame. A
 * file without animation yields its still image once. Two cheaper queries use the same walk and
 * stop early.
 */
#include "image/apng.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/png.h"

namespace vantle::image {

namespace {

// The caller must make sure that four bytes exist at `at`; nothing is checked here.
std::uint32_t be32(std::string_view s, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t be16(std::string_view s, std::size_t at) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data() + at);
    return std::uint16_t((p[0] << 8) | p[1]);
}

void put_be32(std::string& out, std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void append_chunk(std::string& out, std::string_view type, std::string_view data) {
    // The length counts the data alone, while the checksum covers type and data, hence `start` is
    // taken after the length. It is an offset rather than a pointer because the appends may move
    // the buffer.
    put_be32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.append(type);
    out.append(data);
    const auto* crc_from = reinterpret_cast<const Bytef*>(out.data() + start);
    put_be32(out, std::uint32_t(crc32(0L, crc_from, uInt(out.size() - start))));
}

// One frame control chunk.
struct FrameControl {
    std::uint32_t width = 0, height = 0, x = 0, y = 0;
    std::uint16_t delay_num = 0, delay_den = 0;
    std::uint8_t dispose = 0, blend = 0;
};

// Dispose says what happens to the frame's area after it was shown. Any value other than these two
// leaves the pixels in place for the next frame.
constexpr std::uint8_t kDisposeBackground = 1;
constexpr std::uint8_t kDisposePrevious = 2;
constexpr std::uint8_t kBlendOver = 1;

// Draws an 8-bit RGBA frame onto the canvas at its offset.
void compose_frame(Image& canvas, const Image& frame, const FrameControl& fc) {
    for (std::uint32_t y = 0; y < fc.height; ++y) {
        const std::uint8_t* s = frame.pixels.data() + std::size_t(y) * fc.width * 4;
        std::uint8_t* d = canvas.pixels.data() + (std::size_t(fc.y + y) * canvas.width + fc.x) * 4;
        // Without blending the frame's pixels replace the canvas, transparent ones included.
        if (fc.blend != kBlendOver) {
            std::memcpy(d, s, std::size_t(fc.width) * 4);
            continue;
        }
        for (std::uint32_t x = 0; x < fc.width; ++x, s += 4, d += 4) {
            const std::uint32_t sa = s[3];
            if (sa == 255) {
                std::memcpy(d, s, 4);
            } else if (sa != 0) {
                // Source over destination, both with straight alpha.
                const std::uint32_t da = d[3] * (255 - sa) / 255;
                // `oa` cannot be 0, as `sa` is not, and stays within 255. Example: a source of 200
                // at alpha 128 over an opaque 100 gives da 127 and oa 255, so the channel is
                // (25600 + 12700 + 127) / 255 = 150. Adding half of `oa` rounds to nearest.
                const std::uint32_t oa = sa + da;
                for (int c = 0; c < 3; ++c) d[c] = std::uint8_t((s[c] * sa + d[c] * da + oa / 2) / oa);
                d[3] = std::uint8_t(oa);
            }
        }
    }
}

void clear_frame_area(Image& canvas, const FrameControl& fc) {
    for (std::uint32_t y = 0; y < fc.height; ++y)
        std::memset(canvas.pixels.data() + (std::size_t(fc.y + y) * canvas.width + fc.x) * 4, 0,
                    std::size_t(fc.width) * 4);
}

// `saved` must be a copy of the whole canvas, because the same offset is used in both images.
void restore_frame_area(Image& canvas, const Image& saved, const FrameControl& fc) {
    for (std::uint32_t y = 0; y < fc.height; ++y) {
        const std::size_t at = (std::size_t(fc.y + y) * canvas.width + fc.x) * 4;
        std::memcpy(canvas.pixels.data() + at, saved.pixels.data() + at, std::size_t(fc.width) * 4);
    }
}

std::uint32_t frame_delay_ms(const FrameControl& fc) {
    // The fraction is in seconds and the division truncates: 1 over 30 gives 33 ms.
    return fc.delay_den == 0 ? 0 : std::uint32_t(std::uint64_t(fc.delay_num) * 1000 / fc.delay_den);
}

// What the chunk walk collects: the header, the chunks every frame's PNG needs, and
// each frame's control with its compressed data.
struct ApngParts {
    // This and the other views point into the input bytes, which must outlive the parts.
    std::string_view ihdr;
    std::vector<PngChunk> shared;  // PLTE, tRNS and the colour chunks before IDAT
    bool animated = false;
    // Set when a frame control comes before the first IDAT, which makes the default image the
    // first frame. Otherwise the IDAT data is only a fallback picture and belongs to no frame.
    bool default_is_frame = false;
    struct Frame {
        FrameControl control;
        std::vector<std::string_view> data;
    };
    std::vector<Frame> frames;
    bool bad = false;
};

ApngParts collect_apng_parts(std::string_view bytes) {
    ApngParts parts;
    bool seen_idat = false;
    bool idat_done = false;
    for_each_png_chunk(bytes, [&](const PngChunk& c) {
        if (c.type == "IHDR") {
            if (c.data.size() != 13) parts.bad = true;
            parts.ihdr = c.data;
        } else if (c.type == "acTL") {
            // An animation header counts only ahead of the image data; a later one is ignored and
            // the file is treated as a still.
            if (!seen_idat) parts.animated = true;
        } else if (c.type == "fcTL") {
            // The fields read below end at byte 25. The first four bytes, a sequence number, are
            // not read, so frames are taken in file order.
            if (c.data.size() < 26) {
                parts.bad = true;
                return false;
            }
            ApngParts::Frame f;
            f.control.width = be32(c.data, 4);
            f.control.height = be32(c.data, 8);
            f.control.x = be32(c.data, 12);
            f.control.y = be32(c.data, 16);
            f.control.delay_num = be16(c.data, 20);
            f.control.delay_den = be16(c.data, 22);
            f.control.dispose = std::uint8_t(c.data[24]);
            f.control.blend = std::uint8_t(c.data[25]);
            if (!seen_idat) parts.default_is_frame = true;
            parts.frames.push_back(f);
        } else if (c.type == "IDAT") {
            if (idat_done) return true;
            seen_idat = true;
            if (parts.default_is_frame && !parts.frames.empty()) parts.frames.back().data.push_back(c.data);
        } else if (c.type == "fdAT") {
            if (seen_idat) idat_done = true;
            if (c.data.size() < 4 || parts.frames.empty()) {
                parts.bad = true;
                return false;
            }
            // Frame data is IDAT data behind a four-byte sequence number, which is cut off so that
            // the rest can be written as IDAT.
            parts.frames.back().data.push_back(c.data.substr(4));
        } else if (!seen_idat && (c.type == "PLTE" || c.type == "tRNS" || c.type == "gAMA" || c.type == "sRGB" ||
                                  c.type == "cHRM" || c.type == "iCCP" || c.type == "sBIT")) {
            parts.shared.push_back(c);
        } else if (seen_idat) {
            idat_done = true;
        }
        return true;
    });
    return parts;
}

// A standalone PNG of one frame: the file's header with the frame's size, the shared
// chunks, the frame's data as IDAT.
std::string frame_png(const ApngParts& parts, const ApngParts::Frame& f) {
    static constexpr char kSignature[8] = {char(0x89), 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::string out(kSignature, 8);
    std::string ihdr;
    put_be32(ihdr, f.control.width);
    put_be32(ihdr, f.control.height);
    // The remaining five header bytes (bit depth, colour type, compression, filter and interlace)
    // apply to every frame. The header must be 13 bytes long, which the decoder checks before
    // calling this.
    ihdr.append(parts.ihdr.substr(8));
    append_chunk(out, "IHDR", ihdr);
    for (const PngChunk& c : parts.shared) append_chunk(out, c.type, c.data);
    // The pieces stay separate chunks, since a PNG decoder reads consecutive IDATs as one
    // compressed stream.
    for (std::string_view d : f.data) append_chunk(out, "IDAT", d);
    append_chunk(out, "IEND", {});
    return out;
}

}  // namespace

void for_each_png_chunk(std::string_view bytes, const std::function<bool(const PngChunk&)>& on_chunk) {
    // Skips the eight signature bytes without checking them. Each chunk takes 12 bytes besides its
    // data: length, type and checksum. The checksum is not verified here.
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint64_t length = be32(bytes, at);
        // The loop condition guarantees that the subtraction cannot wrap. With 45 bytes and `at`
        // 8, for instance, at most 25 data bytes fit; a longer claim ends the walk silently, and
        // the chunks already delivered stand.
        if (length > bytes.size() - at - 12) return;
        const PngChunk chunk{bytes.substr(at + 4, 4), bytes.substr(at + 8, std::size_t(length))};
        if (!on_chunk(chunk) || chunk.type == "IEND") return;
        at += 12 + std::size_t(length);
    }
}

bool is_animated_png(std::string_view bytes) {
    bool animated = false;
    for_each_png_chunk(bytes, [&](const PngChunk& c) {
        if (c.type == "acTL") animated = true;
        // The answer is settled by whichever comes first, the animation header or the image data,
        // so the rest of the file is not walked.
        return c.type != "acTL" && c.type != "IDAT";
    });
    return animated;
}

std::uint32_t apng_play_count(std::string_view bytes) {
    // Stays 0 without a usable animation header before the image data. In the format itself, 0
    // plays means endless repetition.
    std::uint32_t plays = 0;
    for_each_png_chunk(bytes, [&](const PngChunk& c) {
        if (c.type == "acTL") {
            if (c.data.size() >= 8) plays = be32(c.data, 4);
            return false;
        }
        return c.type != "IDAT";
    });
    return plays;
}

Status decode_apng_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink) {
    if (!is_png(bytes)) return Err("not a PNG");
    const ApngParts parts = collect_apng_parts(bytes);
    // The header length must be known to be 13 before width and height are read from it.
    if (parts.bad || parts.ihdr.size() != 13) return Err("not a valid PNG");
    const std::uint32_t width = be32(parts.ihdr, 0), height = be32(parts.ihdr, 4);
    if (width == 0 || height == 0) return Err(std::string(kNoPixelsError));
    if (!fits_limits(limits, width, height)) return Err(std::string(kTooLargeError));
    // Also covers a file that announces an animation but holds no frame control.
    if (!parts.animated || parts.frames.empty()) {
        VANTLE_ASSIGN_OR_RETURN(const Image still, decode_png(bytes, limits));
        return sink(to_rgba8(still), 0);
    }

    Image canvas = blank_image(width, height, 4);
    Image saved;
    for (std::size_t i = 0; i < parts.frames.size(); ++i) {
        const ApngParts::Frame& f = parts.frames[i];
        FrameControl fc = f.control;
        // The offset tests come first so that the subtractions cannot wrap. On a canvas 100 wide,
        // a frame at x 90 may be at most 10 wide.
        if (fc.width == 0 || fc.height == 0 || fc.x > width || fc.y > height || fc.width > width - fc.x ||
            fc.height > height - fc.y || f.data.empty())
            return Err("not a valid PNG");
        // The first frame has nothing before it to go back to.
        if (i == 0 && fc.dispose == kDisposePrevious) fc.dispose = kDisposeBackground;
        VANTLE_ASSIGN_OR_RETURN(const Image decoded, decode_png(frame_png(parts, f), limits));
        // `compose_frame` reads rows by the control's size, so a decoded image of another size
        // would be read out of bounds.
        if (decoded.width != fc.width || decoded.height != fc.height) return Err("not a valid PNG");
        if (i == 0) fc.blend = 0;  // the first frame replaces the empty canvas
        // Copied before drawing, since the frame's area has to return to what it showed before
        // this frame.
        if (fc.dispose == kDisposePrevious) saved = canvas;
        compose_frame(canvas, to_rgba8(decoded), fc);
        // The sink sees the canvas before the disposal below, which only prepares the ground for
        // the next frame. The same canvas is changed afterwards.
        VANTLE_TRY(sink(canvas, frame_delay_ms(fc)));
        if (fc.dispose == kDisposeBackground) clear_frame_area(canvas, fc);
        else if (fc.dispose == kDisposePrevious) restore_frame_area(canvas, saved, fc);
    }
    return Ok();
}

}  // namespace vantle::image
