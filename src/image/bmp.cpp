/*
 * Decodes BMP, ICO and TIFF data held in memory into 8-bit RGBA. A BMP, and an icon entry that is
 * not a PNG, goes through decode_dib, which reads the header, then the masks and palette behind
 * it, then converts the rows. An icon entry that is a PNG goes to the PNG decoder instead. TIFF is
 * left to libtiff, which pulls the bytes through the tiff_* callbacks. Each public decoder repeats
 * its own signature test, so it can be called without asking is_bmp, is_ico or is_tiff first.
 */
#include "image/bmp.h"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "image/png.h"

namespace vantle::image {

namespace {

// The caller makes sure that `at + 1` lies inside `b`, as operator[] checks nothing. The casts
// keep bytes of 0x80 and up from being sign-extended.
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(le16(b, at)) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16;
}

// One channel out of a packed pixel by its mask, scaled to 8 bits.
std::uint8_t masked(std::uint32_t pixel, std::uint32_t mask) {
    // Without this a mask of 0 would give a shift by 32 and a division by 0.
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const std::uint32_t max = mask >> shift;
    const std::uint32_t v = (pixel & mask) >> shift;
    // Adding max / 2 rounds to the nearest value: under mask 0x7c00 max is 31, and a field of 16
    // gives (4080 + 15) / 31 = 132.
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

// A device-independent bitmap: its header at the start of `dib`. `pixels_at` is where
// the rows begin (none: right after the header, masks and palette). An icon's bitmap
// holds twice its height (the colour rows, then a one-bit transparency mask).
Result<Image> decode_dib(std::string_view dib, std::optional<std::size_t> pixels_at, bool icon,
                         const DecodeLimits& limits) {
    if (dib.size() < 12) return Err("bitmap header is cut short");
    const std::uint32_t header = le32(dib, 0);
    std::int64_t width = 0, height = 0;
    std::uint32_t bpp = 0, compression = 0, colours_used = 0;
    std::size_t palette_entry = 4;
    // The 12-byte header has 16-bit sides and three-byte palette entries. Its fields end at byte
    // 11, which the size check above covers; the longer headers are read only once all their bytes
    // are known to be there.
    if (header == 12) {
        width = le16(dib, 4);
        height = static_cast<std::int16_t>(le16(dib, 6));
        bpp = le16(dib, 10);
        palette_entry = 3;
    } else if (header >= 40 && dib.size() >= header) {
        width = static_cast<std::int32_t>(le32(dib, 4));
        height = static_cast<std::int32_t>(le32(dib, 8));
        bpp = le16(dib, 14);
        compression = le32(dib, 16);
        colours_used = le32(dib, 32);
    } else {
        return Err("unknown bitmap header");
    }
    // The height is held in 64 bits, so negating the lowest 32-bit value cannot overflow.
    const bool top_down = height < 0;
    if (top_down) height = -height;
    // A 32 x 32 icon stores a height of 64. Halving comes before the zero check, so a stored
    // height of 1 is rejected as having no pixels.
    if (icon) height /= 2;
    if (width <= 0 || height <= 0) return Err(std::string(kNoPixelsError));
    if (width > limits.max_width || height > limits.max_height ||
        !fits_limits(limits, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return Err(std::string(kTooLargeError));

    // In the order red, green, blue, alpha. A mask of 0 for alpha means the pixels are opaque.
    std::uint32_t masks[4] = {0x00ff0000, 0x0000ff00, 0x000000ff, 0};
    std::size_t after = header;
    if (bpp == 16) masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
    if (compression == 3 || compression == 6) {
        const std::size_t count = compression == 6 ? 4 : 3;
        // Headers of 52 bytes and more hold the masks inside themselves, at byte 40. With shorter
        // ones the masks follow the header, so `after` has to move past them for the palette and
        // rows to be found.
        const std::size_t at = header >= 52 ? 40 : header;
        if (dib.size() < at + count * 4) return Err("bitmap masks are cut short");
        for (std::size_t i = 0; i < count; ++i) masks[i] = le32(dib, at + i * 4);
        if (header >= 56) masks[3] = le32(dib, 52);
        if (header < 52) after += count * 4;
    } else if (compression != 0) {
        return Err("compressed bitmaps are not read");
    } else if (bpp == 32) {
        // The fourth byte may be alpha or just padding; the pass after the row loop decides, by
        // whether any pixel had a value other than 0 there.
        masks[3] = 0xff000000;
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return Err("unknown bitmap depth");

    std::vector<std::uint8_t> palette;
    if (bpp <= 8) {
        // A count of 0, or one larger than the depth can index, means the full table: 256 entries
        // at 8 bits.
        const std::size_t count = colours_used && colours_used <= (1u << bpp) ? colours_used : (1u << bpp);
        if (dib.size() < after + count * palette_entry) return Err("bitmap palette is cut short");
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t at = after + i * palette_entry;
            // Entries are stored blue, green, red; the table kept here is red, green, blue, three
            // bytes each, whatever the entry size in the file.
            palette.insert(palette.end(), {static_cast<std::uint8_t>(dib[at + 2]), static_cast<std::uint8_t>(dib[at + 1]),
                                           static_cast<std::uint8_t>(dib[at])});
        }
        after += count * palette_entry;
    }
    const std::size_t start = pixels_at.value_or(after);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, and (120 + 31) / 32 * 4
    // gives 16 bytes for 15 of data.
    const std::size_t stride = (w * bpp + 31) / 32 * 4;
    const std::size_t mask_stride = (w + 31) / 32 * 4;
    // Dividing what is left by the stride avoids a product that could overflow, and testing
    // `start` first keeps the subtraction from wrapping. The stride is at least 4, since the width
    // is not 0.
    if (start > dib.size() || (dib.size() - start) / stride < h) return Err("bitmap rows are cut short");
    // An icon cut off before its transparency mask is still decoded, just without the mask.
    const bool has_mask = icon && dib.size() - start - stride * h >= mask_stride * h;

    Image out = blank_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 4);
    bool any_alpha = false;
    for (std::size_t y = 0; y < h; ++y) {
        const std::size_t src_row = top_down ? y : h - 1 - y;
        const std::string_view row = dib.substr(start + src_row * stride, stride);
        std::uint8_t* dst = out.pixels.data() + y * w * 4;
        for (std::size_t x = 0; x < w; ++x, dst += 4) {
            if (bpp <= 8) {
                const std::size_t bit = x * bpp;
                const std::uint8_t byte = static_cast<std::uint8_t>(row[bit / 8]);
                // The leftmost pixel sits in the highest bits. At 4 bits, x = 1 starts at bit 4,
                // so the shift is 8 - 4 - 4 = 0 and the low half of the byte is taken.
                const std::size_t index = (byte >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
                // An index past the palette leaves the pixel black, as blank_image made it.
                if (index * 3 + 2 < palette.size()) std::memcpy(dst, &palette[index * 3], 3);
                dst[3] = 255;
                continue;
            }
            std::uint32_t px = 0;
            const std::size_t bytes = bpp / 8;
            // The bytes are put together lowest first, so a 24-bit pixel stored as blue, green,
            // red has red in bits 16 to 23.
            for (std::size_t i = 0; i < bytes; ++i) px |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(row[x * bytes + i])) << (8 * i);
            if (bpp == 24) {
                dst[0] = static_cast<std::uint8_t>(px >> 16);
                dst[1] = static_cast<std::uint8_t>(px >> 8);
                dst[2] = static_cast<std::uint8_t>(px);
                dst[3] = 255;
                continue;
            }
            dst[0] = masked(px, masks[0]);
            dst[1] = masked(px, masks[1]);
            dst[2] = masked(px, masks[2]);
            dst[3] = masks[3] ? masked(px, masks[3]) : 255;
            // Stays false for palette and 24-bit pictures, so that an icon of those depths takes
            // its transparency from the mask below.
            any_alpha = any_alpha || (masks[3] && dst[3] != 0);
        }
    }
    // An alpha channel that is zero everywhere is unused, not a fully clear picture.
    if (masks[3] && !any_alpha && (bpp == 16 || bpp == 32))
        for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    // A set mask bit means a clear pixel. The mask counts only when the pixels brought no alpha of
    // their own, and it must come after the fill above, which would make its cleared pixels opaque
    // again.
    if (has_mask && !any_alpha) {
        const std::size_t mask_start = start + stride * h;
        for (std::size_t y = 0; y < h; ++y) {
            const std::size_t src_row = top_down ? y : h - 1 - y;
            const std::string_view row = dib.substr(mask_start + src_row * mask_stride, mask_stride);
            for (std::size_t x = 0; x < w; ++x)
                if ((static_cast<std::uint8_t>(row[x / 8]) >> (7 - x % 8)) & 1) out.pixels[(y * w + x) * 4 + 3] = 0;
        }
    }
    return out;
}

// libtiff reads from memory through these.
struct TiffSource {
    std::string_view bytes;
    // May lie past the end, since tiff_seek does not clamp it; tiff_read then answers 0 bytes.
    toff_t at = 0;
};
tsize_t tiff_read(thandle_t h, tdata_t buf, tsize_t size) {
    auto* s = static_cast<TiffSource*>(h);
    if (s->at >= s->bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), s->bytes.size() - s->at);
    std::memcpy(buf, s->bytes.data() + s->at, n);
    s->at += n;
    return static_cast<tsize_t>(n);
}
tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* s = static_cast<TiffSource*>(h);
    const toff_t base = whence == SEEK_CUR ? s->at : whence == SEEK_END ? s->bytes.size() : 0;
    s->at = base + off;
    return s->at;
}
// Nothing to release: the source is a local of decode_tiff, and the bytes belong to its caller.
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
// Answering 0 says that mapping is not available, so libtiff reads through tiff_read.
int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void tiff_unmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

// 26 bytes are the 14-byte file header and the smallest bitmap header of 12.
bool is_bmp(std::string_view b) { return b.size() >= 26 && b.substr(0, 2) == "BM"; }

Result<Image> decode_bmp(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_bmp(bytes)) return Err("not a bitmap");
    // The offset counts from the start of the file, while decode_dib sees the data from byte 14
    // on. An offset of 54 becomes 40, right behind a 40-byte header; one below 14 would wrap
    // around.
    const std::size_t offset = le32(bytes, 10);
    if (offset < 14) return Err("bitmap rows are cut short");
    return decode_dib(bytes.substr(14), offset - 14, false, limits);
}

bool is_ico(std::string_view b) {
    return b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0 && le16(b, 4) > 0;
}

Result<Image> decode_ico(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_ico(bytes)) return Err("not an icon");
    const std::size_t count = le16(bytes, 4);
    // Six bytes of header and 16 for each entry. This check keeps the reads of the loop below in
    // range.
    if (bytes.size() < 6 + count * 16) return Err("icon directory is cut short");
    std::optional<std::size_t> best;
    std::uint64_t best_score = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = 6 + i * 16;
        // A side is one byte, with 0 standing for 256.
        const std::uint64_t w = static_cast<std::uint8_t>(bytes[e]) ? static_cast<std::uint8_t>(bytes[e]) : 256;
        const std::uint64_t h = static_cast<std::uint8_t>(bytes[e + 1]) ? static_cast<std::uint8_t>(bytes[e + 1]) : 256;
        // The area decides and the bit depth breaks ties; its cap of 255 keeps it out of the
        // area's bits. 48 x 48 at 4 bits scores 2304 * 256 + 4 and beats 32 x 32 at 32 bits with
        // 1024 * 256 + 32. On equal scores the earlier entry stays.
        const std::uint64_t score = (w * h) << 8 | std::min<std::uint16_t>(le16(bytes, e + 6), 255);
        if (!best || score > best_score) best = e, best_score = score;
    }
    // `best` is set here, because is_ico demands at least one entry.
    const std::size_t size = le32(bytes, *best + 8), at = le32(bytes, *best + 12);
    if (at > bytes.size() || size > bytes.size() - at) return Err("icon picture is cut short");
    const std::string_view pic = bytes.substr(at, size);
    if (is_png(pic)) {
        VANTLE_ASSIGN_OR_RETURN(Image png, decode_png(pic, limits));
        return to_rgba8(png);
    }
    return decode_dib(pic, std::nullopt, true, limits);
}

bool is_tiff(std::string_view b) {
    // The lengths are spelled out because the signatures contain a zero byte, at which a plain
    // literal would end.
    return b.size() >= 8 && (b.substr(0, 4) == std::string_view("II*\0", 4) || b.substr(0, 4) == std::string_view("MM\0*", 4));
}

Result<Image> decode_tiff(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_tiff(bytes)) return Err("not a TIFF picture");
    TiffSource src{bytes, 0};
    // These handlers are global to libtiff, so this silences its messages for the whole process,
    // not just for this picture.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    // `src` has to outlive `tif`, which keeps its address. The "m" in the mode turns memory
    // mapping off.
    TIFF* tif = TIFFClientOpen("picture", "rm", &src, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                               tiff_map, tiff_unmap);
    if (!tif) return Err("not a readable TIFF picture");
    std::uint32_t w = 0, h = 0;
    // A missing tag leaves its variable at 0, which the check below reports as a picture without
    // pixels.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    if (w == 0 || h == 0) {
        TIFFClose(tif);
        return Err(std::string(kNoPixelsError));
    }
    if (w > limits.max_width || h > limits.max_height || !fits_limits(limits, w, h)) {
        TIFFClose(tif);
        return Err(std::string(kTooLargeError));
    }
    Image out = blank_image(w, h, 4);
    // The orientation asks for the top row first, as Image has it; libtiff's plain call puts the
    // bottom row first. The last argument, 0, lets libtiff go on after a read error instead of
    // stopping at it.
    const int ok = TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<std::uint32_t*>(out.pixels.data()),
                                             ORIENTATION_TOPLEFT, 0);
    TIFFClose(tif);
    if (!ok) return Err("not a readable TIFF picture");
    // libtiff packs each pixel as ABGR in a native word: R, G, B, A in memory on a
    // little-endian machine, which is RGBA already.
    static_assert(std::endian::native == std::endian::little);
    return out;
}

}  // namespace vantle::image
