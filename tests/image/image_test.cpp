// The picture helpers: PNG kept as decoded, the JPEG the backdrop needs, GIF, APNG and
// WebP animations composed as ffmpeg composes them, the loop-count readers, the
// resamplers and the flattening over black.
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/harness.h"
#include "image/apng.h"
#include "image/decode.h"
#include "image/gif.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/picture_fixture.h"
#include "image/resample.h"
#include "image/webp.h"
#include "pipeline/media_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using image::Image;

// Both lists grow together: entry i of each belongs to frame i. The pixels are raw RGBA bytes and
// the delays milliseconds.
struct Frames {
    std::vector<std::string> rgba;
    std::vector<std::uint32_t> delays;
};

// Takes the decoder as a function pointer, so GIF, APNG and WebP share one sink. Without `status`
// a failed decode fails the test. With it the caller judges the result, and the frames delivered
// before the failure are still returned.
Frames collect(Status (*decode)(std::string_view, const image::DecodeLimits&, const image::FrameSink&),
               const std::string& bytes, Status* status = nullptr) {
    Frames f;
    Status st = decode(bytes, {}, [&](const Image& canvas, std::uint32_t delay) -> Status {
        // Copies the canvas with an explicit length, since pixel data holds zero bytes that would
        // end a C string.
        f.rgba.emplace_back(reinterpret_cast<const char*>(canvas.pixels.data()), canvas.pixels.size());
        f.delays.push_back(delay);
        return Ok();
    });
    if (status) *status = st;
    else EXPECT_TRUE(st.ok()) << st.error();
    return f;
}

// Frames with a moving opaque box on a transparent ground, so the writers use partial
// frames, disposal and blending.
std::vector<std::string> moving_box() {
    // One second at 10 fps gives ten frames of 100 ms. In frame N the box covers columns N*4 to
    // N*4+20 and rows N*2 to N*2+30. Frame 9 reaches column 56 and the bottom row, so the box
    // moves in every frame without leaving the 64x48 canvas sideways. The output options are left
    // to the caller, who appends them.
    return {"-f", "lavfi", "-i", "color=c=black:s=64x48:r=10:d=1,format=rgba", "-vf",
            "geq=r='X*4':g='Y*5':b='N*20':a='if(between(X,N*4,N*4+20)*between(Y,N*2,N*2+30),255,0)'"};
}

TEST(PngTest, EveryLayoutComesBackAsWritten) {
    // Pairs of channel count and bits per sample. The bytes must come back identical, so neither
    // the writer nor the reader may convert to a common layout such as 8-bit RGBA.
    for (const auto& [channels, depth] : std::vector<std::pair<int, int>>{{1, 8}, {2, 16}, {3, 8}, {4, 8}, {4, 16}}) {
        const Image in = pattern_image(7, 5, std::uint8_t(channels), std::uint8_t(depth));
        auto png = image::encode_png(in);
        ASSERT_TRUE(png.ok()) << png.error();
        auto out = image::decode_png(*png);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(out->channels, channels);
        EXPECT_EQ(out->depth, depth);
        EXPECT_EQ(out->pixels, in.pixels) << channels << "x" << depth;
    }
}

TEST(PngTest, LimitsAndBrokenFilesAreRefused) {
    const std::string png = *image::encode_png(pattern_image(20, 10, 3));
    // The width of 20 is one over the limit of 19. Height and byte limit are roomy, so the width
    // alone causes the refusal.
    auto small = image::decode_png(png, image::DecodeLimits{19, 100, 1 << 20});
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error(), image::kTooLargeError);
    // Limits are inclusive: 20 and 10 are exactly the size of the picture.
    EXPECT_TRUE(image::decode_png(png, image::DecodeLimits{20, 10, 20 * 10 * 8}).ok());
    // The cut takes the 12 bytes of the closing IEND chunk and 18 bytes before it, as a
    // half-written file would lack them.
    EXPECT_FALSE(image::decode_png(png.substr(0, png.size() - 30)).ok());
    // The eight signature bytes are right, so the refusal has to come from the chunk reader behind
    // them.
    EXPECT_FALSE(image::decode_png("\x89PNG\r\n\x1a\n garbage").ok());
}

TEST(PngTest, PlainWritersMakeFilesFfmpegReads) {
    TempDir dir;
    const Image rgba = pattern_image(6, 4, 4);
    ASSERT_TRUE(image::write_rgba_png(6, 4, rgba.pixels.data(), dir.path() / "a.png").ok());
    const Image rgb = pattern_image(6, 4, 3);
    ASSERT_TRUE(image::write_rgb_png(6, 4, rgb.pixels.data(), dir.path() / "b.png").ok());
    const Image gray = pattern_image(6, 4, 1);
    ASSERT_TRUE(image::write_gray_png(6, 4, gray.pixels.data(), dir.path() / "c.png").ok());
    // ffmpeg reads the file back here. A mistake shared by this code's own encoder and decoder
    // would cancel out in a round trip.
    const auto frames = ffmpeg_rgba_frames(dir.path() / "a.png", 6, 4);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], std::string(reinterpret_cast<const char*>(rgba.pixels.data()), rgba.pixels.size()));
    // The grey writer must store one channel and not widen to RGB.
    EXPECT_EQ(image::decode_png(read_file(dir.path() / "c.png"))->channels, 1);
    // The folder "no" does not exist. The writer reports that and does not create it.
    EXPECT_FALSE(image::write_rgba_png(6, 4, rgba.pixels.data(), dir.path() / "no" / "a.png").ok());
}

// The DQT tables and SOF0 components of a JPEG file.
struct JpegHeader {
    // In file order, each with its 64 entries in the zig-zag order in which they are stored.
    std::vector<std::vector<int>> tables;
    std::vector<int> sampling;  // one byte per component: h << 4 | v
    // Set by the SOF0 marker. A progressive file uses another marker and leaves it false.
    bool baseline = false;
};

// Walks the marker segments from the start of the file up to the scan data. It is meant for the
// encoder's own output: a segment's fields are read without a check of its length.
JpegHeader read_jpeg_header(const std::string& j) {
    JpegHeader h;
    // Skips the two-byte start marker, which has no length field.
    std::size_t at = 2;
    while (at + 4 <= j.size() && std::uint8_t(j[at]) == 0xFF) {
        const int marker = std::uint8_t(j[at + 1]);
        // Big-endian, and it counts its own two bytes but not the marker. The payload is therefore
        // len - 2 bytes, and the next segment begins 2 + len further on.
        const std::size_t len = (std::uint8_t(j[at + 2]) << 8) | std::uint8_t(j[at + 3]);
        const std::string seg = j.substr(at + 4, len - 2);
        // One segment may hold several tables. Each takes 65 bytes: one for precision and table
        // number, then 64 entries of 8 bits.
        if (marker == 0xDB)
            for (std::size_t p = 0; p + 65 <= seg.size(); p += 65) {
                std::vector<int> t;
                for (int i = 0; i < 64; ++i) t.push_back(std::uint8_t(seg[p + 1 + i]));
                h.tables.push_back(t);
            }
        if (marker == 0xC0) {
            h.baseline = true;
            // The payload starts with precision (1 byte), height (2) and width (2), which puts the
            // component count at index 5. Each component then has three bytes, id, sampling and
            // table number, so the sampling of component 1 is at 6 + 3 + 1 = 10.
            for (int c = 0; c < std::uint8_t(seg[5]); ++c) h.sampling.push_back(std::uint8_t(seg[6 + 3 * c + 1]));
        }
        // Compressed scan data follows this segment and is not split into segments with lengths,
        // so the walk cannot go on.
        if (marker == 0xDA) break;
        at += 2 + len;
    }
    return h;
}

TEST(JpegTest, TheBackdropEncodingIsBaselineQuality92Without4x4Subsampling) {
    const Image rgb = pattern_image(40, 30, 3);
    auto jpeg = image::encode_jpeg_rgb(rgb, 92);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    const JpegHeader h = read_jpeg_header(*jpeg);
    EXPECT_TRUE(h.baseline);
    // 0x11 is one by one for all three components: the colour planes keep the full resolution.
    EXPECT_EQ(h.sampling, (std::vector<int>{0x11, 0x11, 0x11}));
    // One table for brightness and one for colour. The assertion also guards the indexing below.
    ASSERT_EQ(h.tables.size(), 2u);
    // The first entries of the standard tables (zig-zag order), scaled by 16 %.
    EXPECT_EQ(h.tables[0][0], (16 * 16 + 50) / 100);
    // Quality 92 gives a scale of 200 - 2 * 92 = 16 %, and adding 50 rounds to the nearest. 11
    // becomes 226 / 100 = 2, and 99 becomes 1634 / 100 = 16.
    EXPECT_EQ(h.tables[0][1], (11 * 16 + 50) / 100);
    EXPECT_EQ(h.tables[1][0], (17 * 16 + 50) / 100);
    EXPECT_EQ(h.tables[1][63], (99 * 16 + 50) / 100);
    // JPEG loses detail, so the way back is checked by size and channels and not by pixels.
    auto back = image::decode_jpeg(*jpeg);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 40u);
    EXPECT_EQ(back->channels, 3);
    // Four channels are refused rather than having their alpha dropped in silence.
    EXPECT_FALSE(image::encode_jpeg_rgb(pattern_image(2, 2, 4), 92).ok());
}

TEST(GifTest, FramesAreComposedAsFfmpegShowsThem) {
    TempDir dir;
    const fs::path gif = dir.path() / "box.gif";
    auto args = moving_box();
    // This number counts repeats after the first play, so the reader further down reports 3 + 1 =
    // 4 plays.
    args.insert(args.end(), {"-loop", "3"});
    ASSERT_TRUE(make_with_ffmpeg(args, gif));
    const std::string bytes = read_file(gif);
    const Frames f = collect(&image::decode_gif_frames, bytes);
    const auto want = ffmpeg_rgba_frames(gif, 64, 48);
    ASSERT_EQ(f.rgba.size(), 10u);
    ASSERT_EQ(want.size(), f.rgba.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Where ffmpeg shows transparency the colour under it does not matter.
        std::size_t differ = 0;
        // Goes pixel by pixel. Alpha must agree everywhere, the three colour bytes just where
        // ffmpeg shows something.
        for (std::size_t p = 0; p < want[i].size(); p += 4)
            if (want[i][p + 3] != f.rgba[i][p + 3] || (want[i][p + 3] != 0 && want[i].compare(p, 3, f.rgba[i], p, 3) != 0))
                ++differ;
        EXPECT_EQ(differ, 0u) << "frame " << i;
        EXPECT_EQ(f.delays[i], 100u);
    }
    EXPECT_EQ(image::gif_loop_count(bytes), 4u);
    auto first = image::decode_gif(bytes);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->channels, 4);
}

TEST(GifTest, LoopCountsFollowTheNetscapeBlock) {
    // The 6-byte signature with 10 filler bytes, 16 in all. The second row of the table has the
    // signature alone.
    const std::string head = "GIF89a0123456789";
    // Builds an application extension: introducer, label, the name's length of 11, the name. The
    // tail is sub-block length, id 1 and a little-endian count, so bytes 3 and 0 mean 3 repeats.
    // The result is one more than the count except for 0, which stays 0. 65535 + 1 no longer fits
    // 16 bits, so the result needs a wider type. No block means one play, while a malformed block
    // reads as endless.
    const auto block = [&](std::string tail) { return head + "!\xff\x0bNETSCAPE2.0" + tail; };
    const struct {
        std::string bytes;
        std::uint32_t loops;
    } cases[] = {
        {head, 1},                                            // no block
        {"GIF89a", 1},                                        // too short to hold one
        {block(std::string("\x03\x01\x00\x00", 4)), 0},       // repeat count 0: without end
        {block(std::string("\x03\x01\x03\x00", 4)), 4},       // 3 repeats: 4 plays
        {block(std::string("\x03\x01\xff\xff", 4)), 65536},   // the largest count
        {block(std::string("\x05\x01\x03\x00", 4)), 0},       // another sub-block shape
        {block(std::string("\x03\x01\x03", 3)), 0},           // cut short
    };
    for (const auto& c : cases) EXPECT_EQ(image::gif_loop_count(c.bytes), c.loops) << c.bytes.size();
}

TEST(ApngTest, FramesAreComposedAsFfmpegShowsThemAndThePlayCountIsRead) {
    TempDir dir;
    const fs::path apng = dir.path() / "box.png";
    auto args = moving_box();
    args.insert(args.end(), {"-plays", "2", "-f", "apng"});
    ASSERT_TRUE(make_with_ffmpeg(args, apng));
    const std::string bytes = read_file(apng);
    EXPECT_TRUE(image::is_animated_png(bytes));
    // APNG stores the number of plays itself, so 2 stays 2, unlike the repeat count of a GIF.
    EXPECT_EQ(image::apng_play_count(bytes), 2u);
    const Frames f = collect(&image::decode_apng_frames, bytes);
    const auto want = ffmpeg_rgba_frames(apng, 64, 48);
    ASSERT_EQ(f.rgba.size(), 10u);
    ASSERT_EQ(want.size(), 10u);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // Compares whole frames, colour under transparent pixels included, which the GIF test
        // leaves out. Comparing inside EXPECT_TRUE keeps 12288 raw bytes a frame out of the
        // failure message.
        EXPECT_TRUE(want[i] == f.rgba[i]) << "frame " << i;
        EXPECT_EQ(f.delays[i], 100u);
    }
}

TEST(ApngTest, AStillPngIsOneFrameAndBrokenAnimationsFail) {
    const Image im = pattern_image(5, 3, 3);
    const std::string png = *image::encode_png(im);
    EXPECT_FALSE(image::is_animated_png(png));
    // Zero here means that there is no animation header.
    EXPECT_EQ(image::apng_play_count(png), 0u);
    // A still picture goes through the same frame interface, as a single frame with delay 0.
    const Frames f = collect(&image::decode_apng_frames, png);
    ASSERT_EQ(f.rgba.size(), 1u);
    EXPECT_EQ(f.delays[0], 0u);

    // acTL and an fcTL whose frame lies outside the canvas, before the IDAT.
    std::string broken = png.substr(0, 33);
    // The length is big-endian and counts the data alone: the 26 bytes of an fcTL give 0, 0, 0,
    // 26.
    const auto chunk = [](const std::string& type, const std::string& data) {
        std::string out;
        const std::uint32_t n = std::uint32_t(data.size());
        out += std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + type + data + "CRC!";
        return out;
    };
    // One frame and zero plays. The explicit length of 8 is needed because the text begins with a
    // zero byte.
    broken += chunk("acTL", std::string("\0\0\0\1\0\0\0\0", 8));
    // The data starts with a 4-byte sequence number, then width and height as big-endian words, so
    // bytes 7 and 11 are their low bytes. The height of 3 fits the canvas.
    std::string fctl(26, '\0');
    fctl[7] = 9;  // width 9 > 5
    fctl[11] = 3;
    broken += chunk("fcTL", fctl);
    broken += png.substr(33);
    Status st;
    // The status is passed in because collect would otherwise report the expected failure as an
    // error.
    collect(&image::decode_apng_frames, broken, &st);
    EXPECT_FALSE(st.ok());
}

TEST(WebpTest, AnimatedFramesMatchTheSourceAndTheLoopCountIsRead) {
    TempDir dir;
    const fs::path webp = dir.path() / "anim.webp";
    // A new solid colour each frame: the writer keeps every frame, and YUV rounding is
    // the only difference from the source.
    const std::string colours = "color=c=black:s=32x24:r=10:d=0.5,format=rgb24,geq=r='N*50':g='255-N*50':b='128'";
    ASSERT_TRUE(make_with_ffmpeg({"-f", "lavfi", "-i", colours, "-c:v", "libwebp_anim", "-lossless", "1", "-loop", "5"},
                                 webp));
    const std::string bytes = read_file(webp);
    // Like APNG and unlike GIF, the stored number is taken as it is.
    EXPECT_EQ(image::webp_loop_count(bytes), 5u);
    const Frames f = collect(&image::decode_webp_frames, bytes);
    ASSERT_EQ(f.rgba.size(), 5u);
    for (std::size_t i = 0; i < f.rgba.size(); ++i) {
        // Half a second at 10 fps gives frames 0 to 4, the last being 200, 55, 128. Each frame is
        // one solid colour, so its first pixel speaks for the whole frame.
        const int want[3] = {int(i) * 50, 255 - int(i) * 50, 128};
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(int(std::uint8_t(f.rgba[i][c])), want[c], 3) << "frame " << i;
        EXPECT_EQ(std::uint8_t(f.rgba[i][3]), 255);
        EXPECT_EQ(f.delays[i], 100u);
    }
    EXPECT_EQ(image::webp_loop_count("RIFF\0\0\0\0WEBPVP8X"), 0u);
}

TEST(DecodeTest, TheExtensionChoosesTheDecoder) {
    const std::string png = *image::encode_png(pattern_image(3, 2, 4));
    // The match ignores case.
    EXPECT_TRUE(image::decode_by_extension("a.PNG", png).ok());
    EXPECT_FALSE(image::decode_by_extension("a.txt", png).ok());
    // A name without a dot has no extension, even if it spells one.
    EXPECT_FALSE(image::decode_by_extension("png", png).ok());
    // The bytes are a valid PNG, but the name picks the JPEG decoder, which refuses them. There is
    // no fallback to looking at the content.
    EXPECT_FALSE(image::decode_by_extension("a.jpg", png).ok());
}

TEST(ResampleTest, SizesAndWeights) {
    Image row = image::blank_image(4, 1, 1);
    row.pixels = {0, 100, 200, 255};
    // Shrinking by 2: the triangle reaches two source pixels each side.
    const Image half = image::resize_triangle(row, 2, 1);
    // The first output pixel is centred at 1.0 in source units, the source pixels at 0.5, 1.5, 2.5
    // and 3.5. Their weights are 0.75, 0.75, 0.25 and 0, so (75 + 50) / 1.75 = 71.4 gives 71. The
    // second has the mirrored weights: (25 + 150 + 191.25) / 1.75 = 209.3.
    EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{71, 209}));
    // Neither side shrinks by a whole factor, so the weights differ from pixel to pixel. A flat
    // picture stays flat only if they are divided by their sum, at the borders too.
    Image flat = image::blank_image(300, 700, 4);
    std::fill(flat.pixels.begin(), flat.pixels.end(), 90);
    for (const auto& out : {image::resize_triangle(flat, 219, 512), image::resize_lanczos3(flat, 219, 512)}) {
        EXPECT_EQ(out.width, 219u);
        EXPECT_EQ(out.height, 512u);
        EXPECT_TRUE(std::all_of(out.pixels.begin(), out.pixels.end(), [](std::uint8_t v) { return v == 90; }));
    }
    // Lanczos overshoots at a hard edge and is clamped, not wrapped.
    Image edge = image::blank_image(8, 1, 1);
    edge.pixels = {0, 0, 0, 0, 255, 255, 255, 255};
    const Image up = image::resize_lanczos3(edge, 16, 1);
    EXPECT_EQ(up.pixels.front(), 0);
    EXPECT_EQ(up.pixels.back(), 255);
}

TEST(ConvertTest, FlatteningOverBlackAndWidening) {
    Image px = image::blank_image(3, 1, 4);
    px.pixels = {255, 255, 255, 128, 10, 20, 30, 0, 10, 20, 30, 255};
    // Each colour is multiplied by alpha / 255 and the alpha is dropped: 255 at alpha 128 gives
    // 128, and alpha 0 gives black whatever the colour was.
    EXPECT_EQ(image::flatten_over_black(px).pixels, (std::vector<std::uint8_t>{128, 128, 128, 0, 0, 0, 10, 20, 30}));
    Image gray16 = image::blank_image(1, 1, 2);
    gray16.depth = 16;
    gray16.pixels = {0xff, 0xff, 0x80, 0x00, 0, 0};
    gray16.pixels.resize(4);
    // Samples are stored high byte first, so 0x80 0x00 is 0x8000 and becomes 128. The grey value
    // is repeated for red, green and blue, and the second channel becomes the alpha.
    EXPECT_EQ(image::to_rgba8(gray16).pixels, (std::vector<std::uint8_t>{255, 255, 255, 128}));
}

}  // namespace
}  // namespace vantle::testing
