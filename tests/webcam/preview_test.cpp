// The webcam preview: its JPEG pictures (size, mirror, baseline at full colour) and its
// lifetime on the simulated camera with a manual clock (polls keep it alive, a gap or
// two minutes end it).
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <future>

#include "capture/sim_fixture.h"
#include "platform/sim/camera.h"
#include "util/text.h"
#include "webcam/preview.h"

namespace vantle::testing {
namespace {

using namespace std::chrono_literals;
using json::Json;

struct DecodedJpeg {
    int width = 0, height = 0, subsamp = -1;
    std::vector<std::uint8_t> rgb;
};

DecodedJpeg decode_jpeg(const Bytes& jpeg) {
    DecodedJpeg d;
    tjhandle h = tjInitDecompress();
    int colorspace = 0;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.width, &d.height, &d.subsamp, &colorspace) == 0) {
        d.rgb.resize(std::size_t(d.width) * d.height * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0) != 0)
            d.rgb.clear();
    }
    tjDestroy(h);
    return d;
}

TEST(PreviewJpeg, SizesOfTheSmallPicture) {
    struct Row {
        std::uint32_t w, h, out_w, out_h;
    };
    for (const Row& r : {Row{1920, 1080, 640, 360}, Row{320, 240, 320, 240}, Row{1280, 1, 640, 1},
                         Row{1281, 721, 640, 360}}) {
        std::vector<std::uint8_t> bgra(std::size_t(r.w) * r.h * 4, 128), rgb;
        auto jpeg = webcam::make_preview_jpeg(bgra.data(), r.w, r.h, false, rgb);
        ASSERT_TRUE(jpeg) << r.w << "x" << r.h;
        EXPECT_EQ(std::tie(jpeg->width, jpeg->height), std::tie(r.out_w, r.out_h));
        const DecodedJpeg d = decode_jpeg(*jpeg->bytes);
        EXPECT_EQ(d.width, int(r.out_w));
        EXPECT_EQ(d.height, int(r.out_h));
        EXPECT_EQ(d.subsamp, TJSAMP_444);
    }
}

TEST(PreviewJpeg, MirrorTakesTheLeftColumnFromTheRight) {
    // Left half red, right half blue (BGRA).
    const std::uint32_t w = 64, h = 16;
    std::vector<std::uint8_t> bgra(std::size_t(w) * h * 4), rgb;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(std::size_t(y) * w + x) * 4];
            p[0] = x < w / 2 ? 0 : 255;
            p[1] = 0;
            p[2] = x < w / 2 ? 255 : 0;
            p[3] = 255;
        }
    for (bool mirror : {false, true}) {
        auto jpeg = webcam::make_preview_jpeg(bgra.data(), w, h, mirror, rgb);
        ASSERT_TRUE(jpeg);
        const DecodedJpeg d = decode_jpeg(*jpeg->bytes);
        ASSERT_FALSE(d.rgb.empty());
        const std::uint8_t* left = &d.rgb[(8 * std::size_t(w) + 0) * 3];
        EXPECT_EQ(left[0] > 200, !mirror) << "red of the leftmost pixel, mirror " << mirror;
        EXPECT_EQ(left[2] > 200, mirror) << "blue of the leftmost pixel, mirror " << mirror;
    }
}

// A camera on manual time; the clock moves on a helper while a call waits on it. A test
// that looks at no picture gives it a small format: the simulated camera draws and copies
// every picture of its 30 a second.
struct PreviewMachine {
    SimMachine m{true, false};

    explicit PreviewMachine(std::int32_t width = 1920, std::int32_t height = 1080) {
        platform::sim::CameraSpec cam;
        cam.formats = {platform::sim::CameraFormatSpec{width, height, "420v", {{1, 30}}}};
        m.world->cameras()->add_camera(cam);
    }
    ~PreviewMachine() { stop(); }
    Result<Json> start(webcam::PreviewRequest r = {}) {
        auto f = std::async(std::launch::async, [&] { return webcam::handle_camera_preview_start(m.platform, r); });
        while (f.wait_for(1ms) != std::future_status::ready) m.world->advance(10ms);
        return f.get();
    }
    void stop() {
        auto f = std::async(std::launch::async, [] { webcam::handle_camera_preview_stop(); });
        while (f.wait_for(1ms) != std::future_status::ready) m.world->advance(10ms);
    }
    Json poll() { return webcam::handle_camera_preview_frame(*m.platform, 0); }
    // Moves the clock in 100 ms steps, letting the preview thread catch up.
    void run_for(std::chrono::milliseconds d) {
        for (auto left = d; left > 0ms; left -= 100ms) {
            m.world->advance(100ms);
            std::this_thread::sleep_for(2ms);
        }
    }
};

TEST(PreviewLifetime, PollsKeepItRunningAndAGapEndsIt) {
    PreviewMachine p(1280, 720);
    EXPECT_EQ(p.poll(), (Json{{"ended", "The preview is not running."}, {"running", false}}));
    const auto started = p.start();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, (Json{{"height", 720}, {"name", "Sim Cam"}, {"width", 1280}}));

    std::uint64_t last_seq = 0;
    for (int i = 0; i < 4; ++i) {
        p.run_for(5s);
        const Json f = p.poll();
        ASSERT_EQ(f["running"], true) << json::dump(f);
        ASSERT_TRUE(f["frame"].is_object()) << json::dump(f);
        EXPECT_EQ(f["frame"]["width"], 640);
        EXPECT_EQ(f["frame"]["height"], 360);
        const auto seq = f["frame"]["seq"].get<std::uint64_t>();
        EXPECT_GT(seq, last_seq);
        last_seq = seq;
        const auto bytes = text::base64_decode(f["frame"]["jpeg_base64"].get<std::string>());
        ASSERT_TRUE(bytes);
        const DecodedJpeg d = decode_jpeg(Bytes(bytes->begin(), bytes->end()));
        EXPECT_EQ(d.width, 640);
    }
    // At most ten pictures a second: 20 s of polling gave no more than about 200.
    EXPECT_LE(last_seq, 205u);
    p.run_for(7s);
    const Json ended = p.poll();
    EXPECT_EQ(ended["running"], false);
    EXPECT_EQ(ended["ended"], "The preview stopped.");
}

TEST(PreviewLifetime, TwoMinutesEndItWhateverThePolls) {
    PreviewMachine p(160, 90);
    ASSERT_TRUE(p.start().ok());
    for (int i = 0; i < 121; ++i) {
        p.run_for(1s);
        (void)p.poll();
    }
    const Json ended = p.poll();
    EXPECT_EQ(ended["running"], false) << json::dump(ended);
    EXPECT_EQ(ended["ended"], "The preview stopped after two minutes.");
    p.stop();
    EXPECT_EQ(p.poll()["ended"], "The preview is not running.");
}

TEST(PreviewLifetime, OpenFailuresAreTheStartsErrors) {
    PreviewMachine p;
    auto gone = p.start(webcam::PreviewRequest{std::string("cam-x"), 720, false});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), webcam::kCameraNotFoundText);
    // An open that outlasts ten seconds (a question nobody answers takes 8 s, then 6 s
    // of silence).
    p.m.world->cameras()->set_permission(0);
    p.m.world->cameras()->set_permission_answer("late", 7000);
    platform::sim::CameraFaults silent;
    silent.silent = true;
    p.m.world->cameras()->set_faults(silent);
    auto slow = p.start();
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(), webcam::kPreviewNoAnswer);
}

}  // namespace
}  // namespace vantle::testing
