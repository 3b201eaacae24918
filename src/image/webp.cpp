/*
 * Recognises WebP data and decodes it through libwebp, either as a series of full RGBA canvases or
 * as a single picture. `decode_webp` reads the features first and decodes a still picture straight
 * into its own buffer, while an animated one goes through `decode_webp_frames` by way of
 * `first_frame`. Both paths compare the size with the caller's limits before they allocate the
 * picture. The loop count is found without libwebp, by walking the RIFF chunks.
 */
#include "image/webp.h"

#include <cstring>

#include <webp/decode.h>
#include <webp/demux.h>

namespace vantle::image {

namespace {

// Frees the decoder on every way out of the frame loop, including an early return when a frame or
// the sink fails.
struct WebpAnimCloser {
    WebPAnimDecoder* dec = nullptr;
    ~WebpAnimCloser() {
        if (dec) WebPAnimDecoderDelete(dec);
    }
};

// The canvas size, read by the demuxer before anything large is allocated.
Status webp_check_canvas(const WebPData& data, const DecodeLimits& limits) {
    WebPDemuxer* demux = WebPDemux(&data);
    if (!demux) return Err("not a valid WebP");
    const std::uint32_t w = WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t h = WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT);
    // Both sizes are copied out by now, so the demuxer can go before the returns below.
    WebPDemuxDelete(demux);
    if (w == 0 || h == 0) return Err(std::string(kNoPixelsError));
    if (!fits_limits(limits, w, h)) return Err(std::string(kTooLargeError));
    return Ok();
}

}  // namespace

bool is_webp(std::string_view bytes) {
    // Bytes 4 to 7 hold the RIFF size and are not compared.
    return bytes.size() > 11 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

Status decode_webp_frames(std::string_view bytes, const DecodeLimits& limits, const FrameSink& sink) {
    if (!is_webp(bytes)) return Err("not a WebP");
    // Only points at the caller's bytes, which must stay in place while the decoder is in use.
    WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    VANTLE_TRY(webp_check_canvas(data, limits));
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return Err("not a valid WebP");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebpAnimCloser anim;
    anim.dec = WebPAnimDecoderNew(&data, &options);
    if (!anim.dec) return Err("not a valid WebP");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(anim.dec, &info)) return Err("not a valid WebP");
    Image canvas = blank_image(info.canvas_width, info.canvas_height, 4);
    int previous = 0;
    std::size_t frames = 0;
    while (WebPAnimDecoderHasMoreFrames(anim.dec)) {
        std::uint8_t* buffer = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(anim.dec, &buffer, &timestamp)) return Err("not a valid WebP");
        // The buffer belongs to the decoder and is reused for the next frame. `canvas` is
        // overwritten in each round too, so a sink that wants to keep a frame has to copy it.
        std::memcpy(canvas.pixels.data(), buffer, canvas.pixels.size());
        // A timestamp marks the end of its frame, so the difference to the one before is the
        // frame's duration: 100, 150, 150 gives delays of 100, 50 and 0 ms. The test keeps a step
        // backwards from turning into a huge unsigned delay.
        const int delay = timestamp > previous ? timestamp - previous : 0;
        previous = timestamp;
        ++frames;
        VANTLE_TRY(sink(canvas, std::uint32_t(delay)));
    }
    if (frames == 0) return Err("not a valid WebP");
    return Ok();
}

Result<Image> decode_webp(std::string_view bytes, const DecodeLimits& limits) {
    if (!is_webp(bytes)) return Err("not a WebP");
    WebPBitstreamFeatures features;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (WebPGetFeatures(data, bytes.size(), &features) != VP8_STATUS_OK) return Err("not a valid WebP");
    if (features.has_animation)
        return first_frame([&](const FrameSink& sink) { return decode_webp_frames(bytes, limits, sink); });
    // The sizes are signed, so they are tested before the casts to unsigned.
    if (features.width <= 0 || features.height <= 0) return Err(std::string(kNoPixelsError));
    if (!fits_limits(limits, std::uint32_t(features.width), std::uint32_t(features.height)))
        return Err(std::string(kTooLargeError));
    Image out = blank_image(std::uint32_t(features.width), std::uint32_t(features.height), features.has_alpha ? 4 : 3);
    const int stride = int(out.row_bytes());
    // The channel count chosen above must match the decoder called here: a picture 10 wide has a
    // stride of 40 with alpha and 30 without.
    const std::uint8_t* ok = features.has_alpha
                                 ? WebPDecodeRGBAInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), stride)
                                 : WebPDecodeRGBInto(data, bytes.size(), out.pixels.data(), out.pixels.size(), stride);
    if (!ok) return Err("not a valid WebP");
    return out;
}

std::uint32_t webp_loop_count(std::string_view bytes) {
    // Skips "RIFF", the file size and "WEBP"; a shorter input never enters the loop and gives 0.
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string_view fourcc = bytes.substr(at, 4);
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 4);
        // The chunk size is little-endian and leaves out the 8-byte chunk header.
        const std::uint64_t size = p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
        const std::size_t data = at + 8;
        if (fourcc == "ANIM") {
            if (data + 6 > bytes.size() || size < 6) return 0;
            // The payload starts with a 4-byte background colour, followed by the loop count, low
            // byte first: 03 00 gives 3.
            return std::uint8_t(bytes[data + 4]) | (std::uint32_t(std::uint8_t(bytes[data + 5])) << 8);
        }
        // Chunks are padded to an even length: with data at 20 and size 5 the next one starts at
        // 26. The 64-bit sum cannot wrap for a 32-bit size, and it always moves past the current
        // header, so the loop ends.
        const std::uint64_t next = std::uint64_t(data) + size + (size & 1);
        if (next > bytes.size()) break;
        at = std::size_t(next);
    }
    return 0;
}

}  // namespace vantle::image
