// The webcam's own work per picture. The preview: a 1080p camera picture scaled down
// and made a JPEG, beside libjpeg-turbo encoding the 640x360 result alone (the floor).
// The recorder: storing one encoded frame in the camera ring under the state lock (its
// cost above the encoder).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <vector>

#include "platform/sim/patterns.h"
#include "webcam/preview.h"
#include "webcam/recorder.h"

namespace {

using namespace vantle;

// Renders one fixed test picture with four bytes per pixel and no row padding, the input for both
// JPEG benchmarks. The preview benchmark passes a 1080p picture to make_preview_jpeg, while the
// floor converts a 640x360 one to RGB before timing and measures only the compression. The
// recorder benchmark uses no picture: it pushes made-up encoded frames into shared state, with a
// stub standing in for the encoder.
std::vector<std::uint8_t> counter_picture(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    platform::sim::render_frame(platform::sim::Pattern{}, 12345, w, h, std::size_t(w) * 4, false, px.data());
    return px;
}

void BM_PreviewJpegFrom1080p(benchmark::State& state) {
    const auto px = counter_picture(1920, 1080);
    // Lives outside the loop so that the same buffer is handed to each call.
    std::vector<std::uint8_t> rgb;
    for (auto _ : state) {
        auto jpeg = webcam::make_preview_jpeg(px.data(), 1920, 1080, false, rgb);
        benchmark::DoNotOptimize(jpeg);
    }
}
BENCHMARK(BM_PreviewJpegFrom1080p)->Unit(benchmark::kMicrosecond);

void BM_JpegFloor640x360(benchmark::State& state) {
    const auto px = counter_picture(640, 360);
    std::vector<std::uint8_t> rgb(640 * 360 * 3);
    for (std::size_t i = 0; i < 640 * 360; ++i) {
        // Swaps the byte order: source bytes 2, 1 and 0 become red, green and blue, and the fourth
        // is dropped.
        rgb[i * 3] = px[i * 4 + 2];
        rgb[i * 3 + 1] = px[i * 4 + 1];
        rgb[i * 3 + 2] = px[i * 4];
    }
    tjhandle tj = tjInitCompress();
    for (auto _ : state) {
        // A null buffer makes tjCompress2 allocate the output, so each round must free it with
        // tjFree.
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        // Pitch 0 means tightly packed rows, here 640 * 3 = 1920 bytes.
        tjCompress2(tj, rgb.data(), 640, 0, 360, TJPF_RGB, &buf, &size, TJSAMP_444, 70, 0);
        benchmark::DoNotOptimize(size);
        tjFree(buf);
    }
    tjDestroy(tj);
}
BENCHMARK(BM_JpegFloor640x360)->Unit(benchmark::kMicrosecond);

// Never produces a frame; it only gives push_camera_frame fixed answers about size, parameter sets
// and frame duration.
class StubEncoder final : public VideoEncoder {
public:
    EncodeResult encode(std::span<const std::uint8_t>, std::int64_t) override { return std::optional<EncodedFrame>(); }
    EncodeResult encode_repeat(std::span<const std::uint8_t>, std::int64_t) override {
        return std::optional<EncodedFrame>();
    }
    bool accepts_padded_frames() const override { return false; }
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return 33; }
    std::uint32_t width() const override { return 1280; }
    std::uint32_t height() const override { return 720; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return std::vector<std::uint8_t>{0x67, 1}; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return std::vector<std::uint8_t>{0x68, 1}; }
    std::string_view name() const override { return "stub"; }
    std::optional<std::string> diagnostics() const override { return std::nullopt; }
};

void BM_RecorderStoreFrame(benchmark::State& state) {
    auto shared = std::make_shared<SharedState>(Settings{});
    {
        // The inner scope releases this lock before the loop, which takes the same lock for each
        // frame.
        auto st = lock_or_recover(*shared);
        st->webcam = std::make_shared<webcam::WebcamRecorder>(1, 32000);
    }
    StubEncoder enc;
    webcam::RateWindow rate;
    std::int64_t t = 0;
    for (auto _ : state) {
        EncodedFrame f;
        // The frame is moved away on each push, so its 4000 bytes are allocated anew, inside the
        // timed part.
        f.data.assign(4000, 0x11);
        f.pts_ms = t;
        f.source_ms = t;
        f.duration_ms = 33;
        f.keyframe = t % 2000 == 0;
        t += 33;
        // Taken after the frame is built, so the lock is not held while the data is filled in.
        auto st = lock_or_recover(*shared);
        benchmark::DoNotOptimize(webcam::push_camera_frame(*st, 1, enc, std::move(f), rate));
    }
}
BENCHMARK(BM_RecorderStoreFrame);

}  // namespace
