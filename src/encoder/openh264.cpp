/*
 * Encodes BGRA pictures to H.264 in process through the OpenH264 library. Each picture is
 * converted to I420 planes, given to the library, and its output sorted: slices go length-prefixed
 * into the returned frame, while parameter sets are kept aside for sps() and pps(). The factory
 * only creates the library instance; the first picture that converts well initialises it, and a
 * failed attempt is repeated with the next picture. The planes, the library's output record and
 * the last frame size are reused between calls without a lock, so calls on one encoder must not
 * overlap.
 */
#include "encoder/openh264.h"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "encoder/convert.h"
#include "encoder/nal_parser.h"

namespace vantle {

// Expects `p` to hold the library's defaults already, as fields not named here keep their value.
// The bitrate goes from kilobits to bits per second, 8000 becoming 8000000, and must fit an int,
// which holds up to 2147483 kbps.
void apply_openh264_settings(SEncParamExt& p, std::uint32_t fps, std::uint32_t width,
                             std::uint32_t height, std::uint32_t bitrate_kbps) {
    // Bits per second in 32-bit arithmetic.
    const int target = static_cast<int>(bitrate_kbps * 1000u);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = target;
    p.iRCMode = RC_QUALITY_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    // With a single spatial layer, that layer carries the whole picture, so its size, rate and
    // bitrate repeat the values set above.
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = target;
    layer.iMaxSpatialBitrate = target;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = 1;
    // Counted in pictures, so this asks for an intra picture once a second: at 60 fps, every 60th.
    p.uiIntraPeriod = fps;
    p.iComplexityMode = MEDIUM_COMPLEXITY;
    // Parameter set ids stay the same across IDR pictures, so slices keep naming the ids held in
    // sps_ and pps_.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // The library may not leave out pictures to hold the bitrate.
    p.bEnableFrameSkip = false;
    p.iMinQp = 0;
    p.iMaxQp = 51;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    // 0 lets the library choose the number of threads.
    p.iMultipleThreadIdc = 0;
    // The field disables, so 0 leaves the deblocking filter on.
    p.iLoopFilterDisableIdc = 0;
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = true;
}

namespace {

class OpenH264Encoder final : public VideoEncoder {
public:
    OpenH264Encoder(ISVCEncoder* lib, std::uint32_t fps, std::uint32_t w, std::uint32_t h,
                    std::uint32_t kbps)
        : lib_(lib), fps_(fps), kbps_(kbps), frame_ms_(frame_duration_for_fps(fps)), w_(w), h_(h) {}

    // Uninitialize belongs to a completed initialise() only, but the instance exists from
    // construction on and is destroyed in either case.
    ~OpenH264Encoder() override {
        if (initialised_) lib_->Uninitialize();
        WelsDestroySVCEncoder(lib_);
    }

    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        std::uint64_t pixels = 0;
        // Checked first because a BGRA picture takes 4 bytes per pixel, and that product has to
        // fit size_t.
        if (__builtin_mul_overflow(std::uint64_t(w_), std::uint64_t(h_), &pixels) ||
            pixels > SIZE_MAX / 4) {
            return Err("encoder dimensions overflow");
        }
        if (bgra.size() != bgra_frame_bytes(w_, h_)) return Err(frame_size_mismatch(w_, h_, bgra.size()));

        // The planes are kept from picture to picture; every byte is rewritten each time.
        const std::size_t quarter = std::size_t(w_ / 2) * (h_ / 2);
        // The size never changes for one encoder, so this allocates for the first picture only. At
        // 1920x1080 the Y plane takes 2073600 bytes, and U and V 518400 each.
        if (y_.size() != pixels) {
            y_.assign(pixels, 0);
            u_.assign(quarter, 0);
            v_.assign(quarter, 0);
        }
        auto converted = bgra_to_i420(bgra, w_, h_, y_, u_, v_);
        if (!converted.ok()) return Err(converted.error());

        if (!initialised_) {
            VANTLE_TRY(initialise());
        }
        SSourcePicture pic;
        // Fields not set below, such as the unused fourth plane, must not hold stray values.
        std::memset(&pic, 0, sizeof pic);
        pic.iColorFormat = videoFormatI420;
        pic.iStride[0] = static_cast<int>(w_);
        // Rows are packed without padding, and chroma has half the width: 960 bytes a row for 1920
        // pixels.
        pic.iStride[1] = pic.iStride[2] = static_cast<int>(w_ / 2);
        pic.pData[0] = y_.data();
        pic.pData[1] = u_.data();
        pic.pData[2] = v_.data();
        pic.iPicWidth = static_cast<int>(w_);
        pic.iPicHeight = static_cast<int>(h_);
        // The library gets no time; the caller's pts_ms is put on the finished frame instead.
        pic.uiTimeStamp = 0;
        std::memset(&info_, 0, sizeof info_);
        const int rc = lib_->EncodeFrame(&pic, &info_);
        if (rc != cmResultSuccess) return Err(fmt::format("OpenH264 encode: native error {}", rc));

        std::vector<std::uint8_t> data;
        // Room for a quarter more than the last frame, so a similar one needs no growing: after
        // 40000 bytes, 50000 are reserved.
        data.reserve(last_size_ + last_size_ / 4);
        for (int l = 0; l < info_.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info_.sLayerInfo[l];
            // The units of a layer lie back to back in pBsBuf with only their lengths given. The
            // offset therefore advances by the full length, start code included, before an empty
            // unit is skipped.
            std::size_t off = 0;
            for (int n = 0; n < layer.iNalCount; ++n) {
                const std::size_t len = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
                auto nal = strip_start_code(std::span<const std::uint8_t>(layer.pBsBuf + off, len));
                off += len;
                if (nal.empty()) continue;
                const std::uint8_t type = nal_type(nal[0]);
                if (is_slice_nal(type)) {
                    append_length_prefixed(data, nal);
                } else if (type == kNalSps) {
                    sps_.emplace(nal.begin(), nal.end());
                } else if (type == kNalPps) {
                    pps_.emplace(nal.begin(), nal.end());
                }
            }
        }
        // No slices is not an error: the result is a success without a frame, and any parameter
        // sets that came along are already kept.
        if (data.empty()) return std::optional<EncodedFrame>();
        last_size_ = data.size();
        EncodedFrame frame;
        frame.data = std::move(data);
        frame.pts_ms = pts_ms;
        frame.duration_ms = frame_ms_;
        frame.keyframe = info_.eFrameType == videoFrameTypeIDR || info_.eFrameType == videoFrameTypeI;
        return std::optional<EncodedFrame>(std::move(frame));
    }

    EncodeResult encode_repeat(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        return encode(bgra, pts_ms);
    }
    bool accepts_padded_frames() const override { return true; }
    // Each encode call returns its own picture's output, so nothing waits here at the end.
    std::vector<EncodedFrame> flush() override { return {}; }
    std::uint64_t frame_duration_ms() const override { return frame_ms_; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    std::optional<std::vector<std::uint8_t>> sps() const override { return sps_; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return pps_; }
    std::string_view name() const override { return "openh264/software"; }
    std::optional<std::string> diagnostics() const override { return std::nullopt; }

private:
    Status initialise() {
        const std::uint32_t longer = std::max(w_, h_), shorter = std::min(w_, h_);
        // Compares the longer and the shorter side, so 2160x3840 passes like 3840x2160, while
        // 3000x3000 is refused for its shorter side.
        if (longer > 3840 || shorter > 2160) {
            return Err("Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
        }
        SEncParamExt params;
        std::memset(&params, 0, sizeof params);
        int rc = lib_->GetDefaultParams(&params);
        if (rc != cmResultSuccess) return Err(fmt::format("OpenH264 default parameters: native error {}", rc));
        apply_openh264_settings(params, fps_, w_, h_, kbps_);
        rc = lib_->InitializeExt(&params);
        if (rc != cmResultSuccess) return Err(fmt::format("OpenH264 initialise: native error {}", rc));
        int trace = WELS_LOG_QUIET;
        rc = lib_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
        // The second option is tried only when the first succeeded; rc then holds the first
        // failure, and one check covers both.
        if (rc == cmResultSuccess) {
            int format = videoFormatI420;
            rc = lib_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
        }
        if (rc != cmResultSuccess) {
            lib_->Uninitialize();  // the next picture initialises from the start
            return Err(fmt::format("OpenH264 option: native error {}", rc));
        }
        // Set last, so the destructor does not uninitialise a library that a failed option has
        // already uninitialised above.
        initialised_ = true;
        return Ok();
    }

    // Owned by this object and never null, as the factory checks it first.
    ISVCEncoder* lib_;
    std::uint32_t fps_, kbps_;
    std::uint64_t frame_ms_;
    std::uint32_t w_, h_;
    bool initialised_ = false;
    SFrameBSInfo info_{};
    std::vector<std::uint8_t> y_, u_, v_;
    std::size_t last_size_ = 0;
    // Without start codes; empty until the library has put out a set, then replaced by each newer
    // one.
    std::optional<std::vector<std::uint8_t>> sps_, pps_;
};

}  // namespace

Result<std::unique_ptr<VideoEncoder>> create_openh264_encoder(std::uint32_t fps, std::uint32_t width,
                                                              std::uint32_t height,
                                                              std::uint32_t bitrate_kbps) {
    ISVCEncoder* lib = nullptr;
    const int rc = WelsCreateSVCEncoder(&lib);
    if (rc != 0 || !lib) {
        return Err(fmt::format("create OpenH264 encoder: native error {}", rc));
    }
    // Both sides are made even because I420 chroma halves them. The new object takes over the
    // instance.
    return std::unique_ptr<VideoEncoder>(
        new OpenH264Encoder(lib, fps, even_size(width), even_size(height), bitrate_kbps));
}

}  // namespace vantle
