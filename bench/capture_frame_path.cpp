// Per-frame costs of the capture output and frame shaping at common sizes: the BGRA
// copy through the frame gate, the HDR tone map (one thread and in bands), the
// resolution cap, the letterbox and the even crop; and the whole way of a 1080p picture
// from the platform's pixel buffer into the encoder program's pipe against its floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "capture/capture_output.h"
#include "capture/frame_shaping.h"
#include "capture/tone_map.h"
#include "encoder/convert.h"
#include "util/fd_io.h"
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

// A pipe whose reading end a thread drains, as the encoder program does.
struct DrainedPipe {
    int fds[2] = {-1, -1};
    std::thread reader;
    DrainedPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        reader = std::thread([fd = fds[0]] {
            std::vector<std::uint8_t> sink(1 << 20);
            while (::read(fd, sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        ::close(fds[1]);
        if (reader.joinable()) reader.join();
        ::close(fds[0]);
    }
    void write(const std::uint8_t* p, std::size_t n) { (void)vantle::write_all(fds[1], p, n); }
};

// The daemon's work for one 1080p frame, from the platform's pixel buffer to the bytes
// in the encoder program's pipe: the capture output's callback (frame gate, conversion
// straight into a pooled NV12 picture, black-frame sample, channel), the hand-over to
// the capture thread and the write into the pipe. Against, in the same run, its floor
// (one BGRA→NV12 conversion from the same buffer plus one write of the NV12 bytes) and
// the way with a BGRA copy first (what a picture that needs shaping still takes).
// Counters: daemon_us, floor_us, ratio (daemon / floor), copy_first_us.
void BM_CaptureToEncoderPipe1080p(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    constexpr std::uint32_t kW = 1920, kH = 1080;
    auto world = platform::sim::World::create_default({});
    Pixels px(platform::kPixelFormat32BGRA, kW, kH);
    px.locked = true;
    auto [tx, rx] = capture::FrameChannel::make(3);
    capture::CaptureOutput out(std::move(tx), 1000, world->platform()->screen_capture, 4);
    Sample s;
    s.img = &px;
    DrainedPipe pipe;
    std::vector<std::uint8_t> floor_nv12(std::size_t(kW) * kH / 2 * 3);
    std::vector<std::uint8_t> copy_nv12(floor_nv12.size());
    Clock::duration daemon{}, floor{}, copy_first{};
    std::int64_t ms = 0;
    capture::StreamMessage m;
    // One picture through the capture output and into the pipe, the daemon's way or
    // copied first (`direct`); the time it took.
    auto one_picture = [&](bool direct) {
        px.locked = false;
        const auto t0 = Clock::now();
        s.pts = platform::CMTime{ms += 10, 1000, platform::kCMTimeFlagsValid, 0};
        out.stream_did_output_sample_buffer(s, platform::kSCStreamOutputTypeScreen);
        rx.recv_for(std::chrono::nanoseconds(0), m);
        if (direct) {
            pipe.write(m.frame.nv12.data(), m.frame.nv12.size());
        } else {
            (void)bgra_to_nv12(std::span<const std::uint8_t>(m.frame.pixels.data(), m.frame.pixels.size()), kW, kH,
                               copy_nv12);
            pipe.write(copy_nv12.data(), copy_nv12.size());
        }
        m = capture::StreamMessage{};
        const auto t1 = Clock::now();
        px.locked = true;
        return t1 - t0;
    };
    for (auto _ : state) {
        // The daemon's way. A recording stays on one way for as long as its size holds:
        // the first picture after a switch (which lets the other way's pictures go, or
        // makes its own) is not timed.
        out.set_direct_nv12(kW, kH);
        (void)one_picture(true);
        daemon += one_picture(true);

        // The floor: one conversion and one write.
        auto t0 = Clock::now();
        (void)bgra_rows_to_nv12(px.mem, px.stride, kW, kH, floor_nv12);
        pipe.write(floor_nv12.data(), floor_nv12.size());
        auto t1 = Clock::now();
        floor += t1 - t0;

        // A picture copied whole before its conversion.
        out.set_direct_nv12(0, 0);
        (void)one_picture(false);
        copy_first += one_picture(false);
    }
    const double n = double(std::max<std::int64_t>(state.iterations(), 1));
    auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / n; };
    state.counters["daemon_us"] = us(daemon);
    state.counters["floor_us"] = us(floor);
    state.counters["ratio"] = us(floor) > 0 ? us(daemon) / us(floor) : 0;
    state.counters["copy_first_us"] = us(copy_first);
    if (floor_nv12 != copy_nv12) state.SkipWithError("the NV12 bytes differ from the floor's");
}
BENCHMARK(BM_CaptureToEncoderPipe1080p)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
