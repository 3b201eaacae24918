/*
 * Checks the OpenH264 encoder from its settings to its decoded output. The settings are applied to
 * the library's own defaults and compared field by field; then a run of pictures goes through the
 * encoder and its frames, with the parameter sets it reports separately, through ffprobe. The last
 * test covers pictures the encoder must refuse. Creation succeeds even for an unsupported size, so
 * such errors are looked for on the first encode.
 */
#include "encoder/openh264.h"

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <cstring>

#include "encoder/h264_check.h"

namespace vantle {
namespace {

TEST(OpenH264, SettingsTable) {
    ISVCEncoder* lib = nullptr;
    ASSERT_EQ(WelsCreateSVCEncoder(&lib), 0);
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    // The encoder exists only to fill in the defaults; `p` is a plain struct and stays usable
    // after it is destroyed.
    ASSERT_EQ(lib->GetDefaultParams(&p), 0);
    WelsDestroySVCEncoder(lib);
    apply_openh264_settings(p, 30, 1280, 720, 8000);
    EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
    EXPECT_EQ(p.iPicWidth, 1280);
    EXPECT_EQ(p.iPicHeight, 720);
    // The bitrate is passed in kbit/s and the library takes bit/s: 8000 becomes 8000000.
    EXPECT_EQ(p.iTargetBitrate, 8000000);
    EXPECT_EQ(p.iRCMode, RC_QUALITY_MODE);
    EXPECT_EQ(p.fMaxFrameRate, 30.0f);
    EXPECT_EQ(p.iTemporalLayerNum, 1);
    EXPECT_EQ(p.iSpatialLayerNum, 1);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1280);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 720);
    EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, 30.0f);
    EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 8000000);
    EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 8000000);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
    EXPECT_EQ(p.uiIntraPeriod, 30u);
    EXPECT_EQ(p.iComplexityMode, MEDIUM_COMPLEXITY);
    EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
    EXPECT_FALSE(p.bEnableFrameSkip);
    EXPECT_EQ(p.iMinQp, 0);
    EXPECT_EQ(p.iMaxQp, 51);
    EXPECT_FALSE(p.bEnableLongTermReference);
    EXPECT_EQ(p.iLtrMarkPeriod, 30u);
    EXPECT_EQ(p.iMultipleThreadIdc, 0);
    EXPECT_EQ(p.iLoopFilterDisableIdc, 0);
    EXPECT_FALSE(p.bEnableDenoise);
    EXPECT_TRUE(p.bEnableBackgroundDetection);
    EXPECT_TRUE(p.bEnableAdaptiveQuant);
    EXPECT_TRUE(p.bEnableSceneChangeDetect);
}

TEST(OpenH264, KeyframesEveryFpsPicturesAndOnlySlices) {
    // Odd sizes are rounded down to even ones, 161x91 to 160x90, so the pictures below are made at
    // the rounded size.
    auto made = create_openh264_encoder(30, 161, 91, 2000);
    ASSERT_TRUE(made.ok()) << made.error();
    auto& enc = **made;
    EXPECT_EQ(enc.name(), "openh264/software");
    EXPECT_EQ(enc.width(), 160u);
    EXPECT_EQ(enc.height(), 90u);
    EXPECT_EQ(enc.frame_duration_ms(), 33u);
    EXPECT_FALSE(enc.sps());
    EXPECT_FALSE(enc.diagnostics());
    std::vector<EncodedFrame> frames;
    for (int i = 0; i < 62; ++i) {
        const auto pic = encoder_test::counter_picture(160, 90, i);
        // Both calls must advance the same keyframe count. Keyframes fall on pictures 0, 30 and
        // 60, with repeats in between.
        auto r = i % 2 ? enc.encode_repeat(pic, i * 33) : enc.encode(pic, i * 33);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(r->has_value());  // frame skipping is off
        EXPECT_EQ((**r).pts_ms, i * 33);
        frames.push_back(std::move(**r));
    }
    EXPECT_TRUE(enc.flush().empty());
    ASSERT_TRUE(enc.sps() && enc.pps());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].keyframe, i % 30 == 0) << i;
        auto types = encoder_test::avcc_nal_types(frames[i].data);
        ASSERT_TRUE(types);
        // Type 5 is an IDR slice and 1 a non-IDR slice. SPS and PPS must not appear inside frames,
        // which is why the decode gets them separately.
        for (int t : *types) EXPECT_EQ(t, frames[i].keyframe ? 5 : 1);
    }
    encoder_test::ScratchDir dir;
    auto decoded = encoder_test::decode_with_ffprobe(dir.path(), *enc.sps(), *enc.pps(), frames);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->frames, 62);
    EXPECT_EQ(decoded->width, 160);
    EXPECT_EQ(decoded->height, 90);
}

TEST(OpenH264, SizeLimitsAndMismatch) {
    struct Case {
        std::uint32_t w, h;
        bool ok;
    };
    // 3842 is just over the long side. 2880x2162 has fewer pixels than 3840x2160 but fits neither
    // orientation: too high for one, too wide for the other.
    for (const Case c : {Case{3840, 2160, true}, Case{2160, 3840, true}, Case{3842, 2160, false},
                         Case{2880, 2162, false}}) {
        auto made = create_openh264_encoder(30, c.w, c.h, 8000);
        ASSERT_TRUE(made.ok());  // refused only on the first picture
        std::vector<std::uint8_t> black(std::size_t(c.w) * c.h * 4, 0);
        auto r = (*made)->encode(black, 0);
        EXPECT_EQ(r.ok(), c.ok) << c.w << "x" << c.h;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        }
    }
    auto made = create_openh264_encoder(30, 64, 64, 8000);
    auto r = (*made)->encode(std::vector<std::uint8_t>(5), 0);
    ASSERT_FALSE(r.ok());
    // A picture is packed with 4 bytes per pixel: 64 * 64 * 4 = 16384.
    EXPECT_EQ(r.error(), "frame size mismatch: encoder=64x64 (expected 16384 bytes), got 5 bytes");
}

}  // namespace
}  // namespace vantle
