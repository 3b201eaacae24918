/*
 * Decodes GIF data with giflib and composes its frames on one RGBA canvas. The records are read in
 * file order: a graphics control extension sets delay, transparency and disposal for the image
 * after it, the image is drawn over the canvas, the sink sees the canvas, and only then is the
 * disposal carried out. decode_gif runs the same path and stops it after one frame. gif_loop_count
 * works on the raw bytes without giflib.
 */
#include "image/gif.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gif_lib.h>

namespace vantle::image {

namespace {

// The reading position stays at or below the size, because each read is clamped to what is left;
// the subtraction in gif_read_from_memory relies on that.
struct GifSource {
    std::string_view bytes;
    std::size_t at = 0;
};

int gif_read_from_memory(GifFileType* gif, GifByteType* out, int length) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const std::size_t n = std::min<std::size_t>(std::size_t(std::max(length, 0)), src->bytes.size() - src->at);
    std::memcpy(out, src->bytes.data() + src->at, n);
    src->at += n;
    // A count below `length` tells giflib that the data has ended.
    return int(n);
}

// Closes the file on every way out of decode_gif_frames, the many early error returns included.
struct GifCloser {
    GifFileType* gif = nullptr;
    ~GifCloser() {
        int err = 0;
        if (gif) DGifCloseFile(gif, &err);
    }
};

// First row and row step of the four interlace passes. Eight rows arrive as 0, then 4, then 2 and
// 6, then 1, 3, 5 and 7.
constexpr int kInterlaceStart[4] = {0, 4, 2, 1};
constexpr int kInterlaceStep[4] = {8, 8, 4, 2};

// The screen rectangle a frame covers, clipped to the screen.
struct GifRect {
    // x1 and y1 are exclusive; a frame wholly outside the screen gives an empty rectangle.
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Zeroes alpha too, so the area becomes transparent and does not take the file's background
// colour.
void clear_rect(Image& canvas, const GifRect& r) {
    for (std::uint32_t y = r.y0; y < r.y1; ++y)
        std::memset(canvas.pixels.data() + (std::size_t(y) * canvas.width + r.x0) * 4, 0, std::size_t(r.x1 - r.x0) * 4);
}

// Both pictures must have the same size, since one offset serves both.
void copy_rect(Image& to, const Image& from, const GifRect& r) {
    for (std::uint32_t y = r.y0; y < r.y1; ++y) {
        const std::size_t at = (std::size_t(y) * to.width + r.x0) * 4;
        std::memcpy(to.pixels.data() + at, from.pixels.data() + at, std::size_t(r.x1 - r.x0) * 4);
    }
}

}  // namespace

bool is_gif(std::string_view bytes) {
    return bytes.size() > 5 && (bytes.substr(0, 6) == "GIF87a" || bytes.substr(0, 6) == "GIF89a");
}

Status decode_gif_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink) {
    if (!is_gif(bytes)) return Err("not a GIF");
    GifSource src{bytes, 0};
    int err = 0;
    GifCloser file;
    file.gif = DGifOpen(&src, gif_read_from_memory, &err);
    if (!file.gif) return Err("not a valid GIF");
    GifFileType* gif = file.gif;
    const std::uint32_t width = std::uint32_t(std::max(gif->SWidth, 0));
    const std::uint32_t height = std::uint32_t(std::max(gif->SHeight, 0));
    if (width == 0 || height == 0) return Err(std::string(kNoPixelsError));
    if (!fits_limits(limits, width, height)) return Err(std::string(kTooLargeError));

    Image canvas = blank_image(width, height, 4);
    Image saved;  // the canvas before a frame that restores it afterwards
    std::vector<GifByteType> line;
    GraphicsControlBlock gcb{};
    // A zeroed block would make colour index 0 transparent, so "none" has to be set explicitly,
    // here and after each frame.
    gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    std::size_t frames = 0;
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Err("not a valid GIF");
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Err("not a valid GIF");
            // ext[0] is the length of the data block; the control fields take four bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4)
                DGifExtensionToGCB(ext[0], ext + 1, &gcb);
            // The remaining sub-blocks must be read to the end, or the next record would be looked
            // for in the middle of this one.
            while (ext != nullptr)
                if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Err("not a valid GIF");
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif) == GIF_ERROR) return Err("not a valid GIF");
        const GifImageDesc& desc = gif->Image;
        const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (map == nullptr || desc.Width <= 0 || desc.Height <= 0) return Err("not a valid GIF");
        const std::uint32_t fw = std::uint32_t(desc.Width), fh = std::uint32_t(desc.Height);
        // A frame may be larger than the screen, so the line buffer's width needs a check of its
        // own.
        if (!fits_limits(limits, fw, fh)) return Err(std::string(kTooLargeError));
        GifRect r;
        r.x0 = std::min<std::uint32_t>(std::uint32_t(std::max(desc.Left, 0)), width);
        r.y0 = std::min<std::uint32_t>(std::uint32_t(std::max(desc.Top, 0)), height);
        // On a screen 100 wide, a frame at 90 with width 20 gets x0 = 90 and x1 = 100, and 10 of
        // its columns are drawn.
        r.x1 = std::min<std::uint32_t>(r.x0 + fw, width);
        r.y1 = std::min<std::uint32_t>(r.y0 + fh, height);
        // Has to be taken before the frame is drawn over the canvas.
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;

        line.resize(fw);
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass) {
            const int start = desc.Interlace ? kInterlaceStart[pass] : 0;
            const int step = desc.Interlace ? kInterlaceStep[pass] : 1;
            for (std::uint32_t row = std::uint32_t(start); row < fh; row += std::uint32_t(step)) {
                // Rows below the screen are read as well, because the compressed data can only be
                // decoded in sequence.
                if (DGifGetLine(gif, line.data(), int(fw)) == GIF_ERROR) return Err("not a valid GIF");
                const std::uint32_t y = r.y0 + row;
                if (y >= r.y1) continue;
                std::uint8_t* out = canvas.pixels.data() + (std::size_t(y) * width + r.x0) * 4;
                for (std::uint32_t x = 0; x < r.x1 - r.x0; ++x, out += 4) {
                    const int index = line[x];
                    // Skipped pixels keep what earlier frames left on the canvas.
                    if (index == gcb.TransparentColor || index >= map->ColorCount) continue;
                    const GifColorType& c = map->Colors[index];
                    out[0] = c.Red;
                    out[1] = c.Green;
                    out[2] = c.Blue;
                    out[3] = 255;
                }
            }
        }
        ++frames;
        // giflib gives the delay in hundredths of a second: 7 becomes 70 ms. An error from the
        // sink leaves the function here, which is how first_frame stops the decoding.
        VANTLE_TRY(sink(canvas, std::uint32_t(std::max(gcb.DelayTime, 0)) * 10));
        if (gcb.DisposalMode == DISPOSE_BACKGROUND) clear_rect(canvas, r);
        else if (gcb.DisposalMode == DISPOSE_PREVIOUS) copy_rect(canvas, saved, r);
        // A control block holds for one image only; the next one without its own must not inherit
        // these values.
        gcb = GraphicsControlBlock{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
    }
    if (frames == 0) return Err("not a valid GIF");
    return Ok();
}

Result<Image> decode_gif(std::string_view bytes, const DecodeLimits& limits) {
    return first_frame([&](const FrameSink& sink) { return decode_gif_frames(bytes, limits, sink); });
}

std::uint32_t gif_loop_count(std::string_view bytes) {
    if (bytes.size() <= 10) return 1;
    const std::size_t at = bytes.find("NETSCAPE2.0");
    if (at == std::string_view::npos) return 1;
    // Behind the 11 letters come the block length 3, the id 1 and the repeat count, low byte
    // first: 3, 1, 2, 0 means 2 repeats, so 3 plays.
    const std::size_t b = at + 11;
    if (bytes.size() < b + 4 || bytes[b] != 3 || bytes[b + 1] != 1) return 0;
    const std::uint32_t n = std::uint8_t(bytes[b + 2]) | (std::uint32_t(std::uint8_t(bytes[b + 3])) << 8);
    return n == 0 ? 0 : n + 1;
}

}  // namespace vantle::image
