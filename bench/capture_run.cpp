// One capture run at 1080p60 in process, with an encoder that does no work: what the
// capture thread itself costs per frame (pacing, black-frame check, submission,
// hand-off into the replay buffer) and whether it keeps up with a 60 Hz source.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "capture/capture_thread.h"
#include "capture/shared_state.h"
#include "core/event_sink.h"
#include "platform/sim/patterns.h"
#include "platform/sim/world.h"

namespace {

using namespace vantle;
using namespace std::chrono_literals;

// Takes every picture and hands back a small access unit at once (a keyframe a second).
class NullEncoder final : public VideoEncoder {
public:
    // The counter is shared with Rig, so the benchmarks can still read how many frames were
    // encoded once the encoder belongs to the run.
    NullEncoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::shared_ptr<std::uint64_t> count)
        : w_(w), h_(h), fps_(fps), count_(std::move(count)) {}
    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts) override { return out(bgra, pts); }
    EncodeResult encode_repeat(std::span<const std::uint8_t> bgra, std::int64_t pts) override { return out(bgra, pts); }
    bool accepts_padded_frames() const override { return true; }
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return frame_duration_for_fps(fps_); }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return std::vector<std::uint8_t>{0x67, 0x42}; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return std::vector<std::uint8_t>{0x68, 0xce}; }
    std::string_view name() const override { return "null/h264"; }
    std::optional<std::string> diagnostics() const override { return std::nullopt; }

private:
    // Both encode calls end here, so a repeated picture counts as an encoded frame too. The pixels
    // are never read; only their address is kept from being optimized away.
    EncodeResult out(std::span<const std::uint8_t> bgra, std::int64_t pts) {
        benchmark::DoNotOptimize(bgra.data());
        EncodedFrame f;
        // This allocation and fill happen for each frame, so they are a small part of the measured
        // cost.
        f.data.assign(512, 0x11);
        f.pts_ms = pts;
        // The count is tested before it is incremented, so the first frame is a keyframe; at 60
        // fps, frames 0, 60 and 120 are. fps_ must not be zero.
        f.keyframe = (*count_)++ % fps_ == 0;
        return std::optional<EncodedFrame>(std::move(f));
    }
    std::uint32_t w_, h_, fps_;
    std::shared_ptr<std::uint64_t> count_;
};

struct NullSink final : EventSink {
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

// Members are destroyed in reverse order, so the run goes before the state and the world whose
// platform it was given.
struct Rig {
    std::shared_ptr<platform::sim::World> world;
    StateHandle state = std::make_shared<SharedState>(Settings{});
    std::shared_ptr<std::uint64_t> encoded = std::make_shared<std::uint64_t>(0);
    std::unique_ptr<capture::CaptureRun> run;

    explicit Rig(bool manual_time) {
        world = platform::sim::World::create_default({manual_time, nullptr, nullptr});
        // A local copy lets the factory hold the counter itself instead of a pointer to this Rig.
        auto count = encoded;
        // The factory is process-wide, so two Rigs must not overlap. It gets fps before width and
        // height, while NullEncoder takes fps last.
        capture::set_encoder_factory_for_testing(
            [count](std::uint32_t fps, std::uint32_t w, std::uint32_t h, std::uint32_t,
                    const std::string&) -> Result<std::unique_ptr<VideoEncoder>> {
                return std::unique_ptr<VideoEncoder>(std::make_unique<NullEncoder>(w, h, fps, count));
            });
        auto [tx, rx] = make_stop_channel();
        {
            // The lock is released at the end of this block, before the run that shares this state
            // is created and started.
            auto st = lock_or_recover(*state);
            // Must stay equal to job.generation below.
            st->generation = 1;
            st->status = StatusName::Capturing;
            // The sending end lives in the shared state, while the job gets the receiving end.
            st->capture_stop = std::move(tx);
        }
        capture::CaptureJob job;
        job.stop = rx;
        job.target = capture::CaptureTarget::monitor(world->platform()->displays->main_display_id());
        job.sink = std::make_shared<NullSink>();
        job.state = state;
        job.generation = 1;
        job.fps = 60;
        job.bitrate_kbps = 20000;
        run = std::make_unique<capture::CaptureRun>(std::move(job), world->platform());
        if (!run->start()) throw std::runtime_error("the simulated stream did not start");
    }
    // The run is finished first, and only then is the test factory removed.
    ~Rig() {
        run->finish();
        capture::set_encoder_factory_for_testing(nullptr);
    }
};

// Counts the calling thread only. The benchmark calls step() itself, so that work is included,
// while time spent asleep or in other threads is not.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The capture thread against the simulated 1080p display in real time for 3 s: the
// frames per second it sustains and the CPU time of the capture thread per frame.
void BM_CaptureRunSustained1080p60(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig(false);
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = thread_cpu_seconds();
        // The deadline is checked between steps, so the last one may run past 3 s. The rate below
        // therefore divides by the time measured after the loop, not by 3.
        while (std::chrono::steady_clock::now() - wall0 < 3s)
            if (!rig.run->step()) break;
        const double cpu = thread_cpu_seconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const double frames = double(*rig.encoded);
        state.counters["frames_per_s"] = frames / wall;
        // For example, 0.09 s of processor time over 180 frames gives 500 µs per frame; with no
        // frames the counter is 0 instead of a division by zero.
        state.counters["capture_cpu_us_per_frame"] = frames > 0 ? cpu * 1e6 / frames : 0;
    }
}
// One iteration is already a 3 s run, so the library must not repeat it to gather time.
BENCHMARK(BM_CaptureRunSustained1080p60)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One 1080p frame through the run (no source, no waiting): the per-frame cost alone.
void BM_CaptureRunFrame1080p(benchmark::State& state) {
    Rig rig(true);
    std::vector<capture::FrameRef> pictures;
    // Both pictures are rendered before timing starts, and the loop alternates between them, so
    // consecutive frames carry different picture buffers without any rendering cost.
    for (std::uint64_t i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> px(1920u * 1080 * 4);
        platform::sim::render_frame(platform::sim::Pattern{}, i, 1920, 1080, 1920 * 4, false, px.data());
        pictures.push_back(capture::frame_from_bytes(px.data(), px.size()));
    }
    std::uint64_t i = 0;
    for (auto _ : state) {
        // Multiplying before dividing keeps rounding from piling up: the stamps run 1000, 1016,
        // 1033, 1050, so steps are 16 or 17 and every 60 frames add exactly 1000.
        const std::uint64_t ts = 1000 + i * 1000 / 60;
        rig.run->handle_frame(capture::CapturedFrame{pictures[i % 2], ts, 1920, 1080});
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    // A value of 1 means as many encoder calls as frames handed in. The max avoids dividing by
    // zero when the loop did not run.
    state.counters["encoded_per_frame"] = double(*rig.encoded) / double(std::max<std::uint64_t>(i, 1));
}
BENCHMARK(BM_CaptureRunFrame1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
