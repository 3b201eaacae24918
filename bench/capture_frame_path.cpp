// Per-frame costs of the capture output and frame shaping at common sizes: the BGRA
// copy through the frame gate, the HDR tone map (one thread and in bands), the
// resolution cap, the letterbox and the even crop.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "capture/capture_output.h"
#include "capture/frame_shaping.h"
#include "capture/tone_map.h"
#include "platform/sim/patterns.h"
#include "platform/sim/world.h"

namespace {

using namespace vantle;

struct Pixels final : platform::PixelBuffer {
    std::uint32_t format;
    std::size_t w, h, stride;
    std::vector<std::uint8_t> mem;
    bool locked = false;
    Pixels(std::uint32_t f, std::size_t w_, std::size_t h_) : format(f), w(w_), h(h_) {
        const bool half = f == platform::kPixelFormat64RGBAHalf;
        stride = w * (half ? 8 : 4);
        mem.resize(stride * h);
        platform::sim::Pattern p;
        p.kind = platform::sim::Pattern::Kind::Hdr;
        platform::sim::render_frame(p, 1234, w, h, stride, half, mem.data());
    }
    std::uint32_t pixel_format() const override { return format; }
    bool is_planar() const override { return false; }
    bool lock_base_address_read_only() override { return locked = true; }
    void unlock_base_address() override { locked = false; }
    std::size_t width() const override { return w; }
    std::size_t height() const override { return h; }
    std::size_t bytes_per_row() const override { return stride; }
    const std::uint8_t* base_address() const override { return locked ? mem.data() : nullptr; }
};

struct Sample final : platform::SampleBuffer {
    platform::PixelBuffer* img;
    platform::CMTime pts{};
    json::Json att = json::Json::array({json::Json{{platform::kSCStreamFrameInfoStatus, 0}}});
    const json::Json* sample_attachments() const override { return &att; }
    platform::CMTime presentation_time_stamp() const override { return pts; }
    platform::PixelBuffer* image_buffer() const override { return img; }
};

// One delivered frame through the gate, the copy (or tone map) and the channel.
void frame_callback(benchmark::State& state, std::uint32_t format) {
    auto world = platform::sim::World::create_default({});
    Pixels px(format, static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    auto [tx, rx] = capture::FrameChannel::make(3);
    capture::CaptureOutput out(std::move(tx), 1000, world->platform()->screen_capture, 4);
    Sample s;
    s.img = &px;
    std::int64_t ms = 0;
    capture::StreamMessage m;
    for (auto _ : state) {
        s.pts = platform::CMTime{ms += 10, 1000, platform::kCMTimeFlagsValid, 0};
        out.stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
        rx.recv_for(std::chrono::nanoseconds(0), m);
        m = capture::StreamMessage{};
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_CallbackBgra(benchmark::State& s) { frame_callback(s, platform::kPixelFormat32BGRA); }
void BM_CallbackHalfFloat(benchmark::State& s) { frame_callback(s, platform::kPixelFormat64RGBAHalf); }
BENCHMARK(BM_CallbackBgra)->Args({1920, 1080})->Args({2560, 1440})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackHalfFloat)->Args({1280, 720})->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

void BM_ToneMapOneThread(benchmark::State& state) {
    Pixels px(platform::kPixelFormat64RGBAHalf, 1920, 1080);
    capture::FramePool pool;
    for (auto _ : state) benchmark::DoNotOptimize(capture::tone_map_frame(px, {1.0f, 2.0f, 0.85f}, pool, 1));
}
BENCHMARK(BM_ToneMapOneThread)->Unit(benchmark::kMicrosecond);

capture::FrameRef bgra(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h * 4, 90);
    return capture::frame_from_bytes(v.data(), v.size());
}

void BM_DownscaleToCap(benchmark::State& state) {
    auto src = bgra(2560, 1440);
    capture::FramePool pool;
    for (auto _ : state) benchmark::DoNotOptimize(capture::downscale_to_cap(src, 1080, 2560, 1440, pool));
}
BENCHMARK(BM_DownscaleToCap)->Unit(benchmark::kMicrosecond);

void BM_Letterbox(benchmark::State& state) {
    auto src = bgra(1280, 1024);
    capture::FramePool pool;
    for (auto _ : state) benchmark::DoNotOptimize(capture::letterbox_into(src, 1280, 1024, 1920, 1080, pool));
}
BENCHMARK(BM_Letterbox)->Unit(benchmark::kMicrosecond);

void BM_EvenCrop(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    auto src = bgra(w, h);
    capture::FramePool pool;
    for (auto _ : state) benchmark::DoNotOptimize(capture::even_crop_frame(src, w, h, pool));
}
BENCHMARK(BM_EvenCrop)->Args({1920, 1080})->Args({1919, 1081})->Unit(benchmark::kMicrosecond);

}  // namespace
