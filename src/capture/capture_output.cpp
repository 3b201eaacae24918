/*
 * Turns a screen stream's samples into frames for the capture thread, and reports there when the
 * stream or its HDR conversion ends. A sample passes the status, time, image and gate checks
 * before its pixels are touched, so a dropped frame costs no conversion. The pixel format then
 * picks tone mapping or the BGRA path, which either copies rows or converts straight to NV12. The
 * gate and the HDR state have a lock each; the direct size and the unchanged count are atomics,
 * because the capture thread sets or reads them while samples arrive.
 */
#include "capture/capture_output.h"

#include <cstring>
#include <limits>

#include <fmt/core.h>

#include "capture/tone_map.h"
#include "capture/watchdogs.h"
#include "encoder/convert.h"
#include "core/log.h"
#include "core/perf.h"
#include "platform/user_texts.h"
#include "platform/cf_values.h"

namespace vantle::capture {

using platform::cf_member;
using platform::cf_i64;

namespace {

constexpr const char* kPermissionText =
    "Vantle needs the Screen Recording permission. Turn Vantle on under System Settings, Privacy & "
    "Security, Screen & System Audio Recording, then start Vantle again.";

// Milliseconds of a media time, when it is valid and fits.
std::optional<std::uint64_t> millis_of(const platform::CMTime& t) {
    if (t.value < 0 || t.timescale < 1 || (t.flags & platform::kCMTimeFlagsValid) == 0) return std::nullopt;
    // The 128-bit product cannot overflow for a 64-bit value, and the division drops the fraction:
    // value 90045 at timescale 90000 gives 1000 ms.
    const unsigned __int128 q = static_cast<unsigned __int128>(static_cast<std::uint64_t>(t.value)) * 1000u /
                                static_cast<unsigned __int128>(t.timescale);
    if (q > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return static_cast<std::uint64_t>(q);
}

}  // namespace

std::string stream_error_text(const platform::ErrorRef& error) {
    if (!error) return "no answer";
    switch (error->code) {
        case platform::kSCStreamErrorUserDeclined:
            return std::string(platform::system_text(kPermissionText));
        case platform::kSCStreamErrorNoCaptureSource:
        case platform::kSCStreamErrorRemovingStream:
            return "The window or display to record is no longer there.";
        default:
            return fmt::format("Screen capture failed ({}): {}", error->code, error->localized_description);
    }
}

CaptureOutput::CaptureOutput(FrameChannel::Sender sender, std::uint32_t fps,
                             std::shared_ptr<platform::ScreenCaptureKit> host, std::optional<unsigned> processors)
    : sender_(std::move(sender)),
      host_(std::move(host)),
      processors_(processors),
      fps_(std::max<std::uint32_t>(fps, 1)) {}

void CaptureOutput::set_hdr(const HdrState& state) {
    std::lock_guard lk(hdr_mu_);
    hdr_ = state;
}

HdrState CaptureOutput::hdr() const {
    std::lock_guard lk(hdr_mu_);
    return hdr_;
}

// Maps a time to the nearest slot of the frame rate and passes one frame per slot. At 60 fps,
// frames at 0, 16, 17 and 33 ms fall in slots 0, 1, 1 and 2, so the one at 17 ms is dropped. The
// first frame passes, as no slot is taken yet.
bool CaptureOutput::gate(std::uint64_t ts) {
    std::lock_guard lk(gate_mu_);
    std::uint64_t elapsed = 0;
    if (!first_ts_)
        first_ts_ = ts;
    else
        elapsed = ts >= *first_ts_ ? ts - *first_ts_ : 0;
    const std::uint64_t slot = (elapsed * fps_ + 500) / 1000;
    if (last_slot_ && slot <= *last_slot_) return false;
    last_slot_ = slot;
    return true;
}

void CaptureOutput::hdr_conversion_failed(std::string_view reason) {
    // The latch is set before the message goes out, so it already holds when the capture thread
    // reacts to the stop.
    set_hdr_latch();
    write_log_line(fmt::format("capture: HDR conversion failed ({}), going back to 8-bit", reason));
    StreamMessage m;
    m.kind = StreamMessage::Kind::Stopped;
    m.reason = "the HDR conversion failed";
    (void)sender_.try_send(std::move(m));
}

namespace {

// The even-sized picture of a locked BGRA buffer, read where it lies.
struct BgraRows {
    const std::uint8_t* base = nullptr;
    std::size_t stride = 0;
    std::size_t bytes = 0;  // from `base` to the end of the last even row's pixels
    std::uint32_t width = 0, height = 0;
};

std::optional<BgraRows> bgra_rows_of(const platform::PixelBuffer& image) {
    const std::size_t width = image.width();
    const std::size_t height = image.height();
    const std::size_t stride = image.bytes_per_row();
    const std::uint8_t* base = image.base_address();
    // Clearing the lowest bit rounds down to even, so 1919 becomes 1918: an odd last column or row
    // is left out.
    const std::size_t ew = width & ~std::size_t{1};
    const std::size_t eh = height & ~std::size_t{1};
    if (base == nullptr || width < 2 || height < 2) return std::nullopt;
    if (ew > std::numeric_limits<std::size_t>::max() / 4) return std::nullopt;
    const std::size_t row = ew * 4;
    if (stride < row) return std::nullopt;
    if (ew > std::numeric_limits<std::uint32_t>::max() || eh > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    // The last row counts without its stride padding, which the buffer need not hold. For
    // 1919x1081 with a stride of 7680, `row` is 7672 and `need` is 7680 * 1079 + 7672 = 8294392.
    const std::size_t have = stride * (height - 1) + row;
    const std::size_t need = stride * (eh - 1) + row;
    if (have < need) return std::nullopt;
    return BgraRows{base, stride, need, static_cast<std::uint32_t>(ew), static_cast<std::uint32_t>(eh)};
}

}  // namespace

void CaptureOutput::set_direct_nv12(std::uint32_t width, std::uint32_t height) {
    // Both sides share one atomic value, so a reader cannot pair a new width with an old height.
    // Relaxed order is enough because no other data is published with it.
    direct_nv12_.store((std::uint64_t(width) << 32) | height, std::memory_order_relaxed);
}

std::optional<CapturedFrame> CaptureOutput::copy_bgra(platform::PixelBuffer& image, std::uint64_t ts) {
    PerfStageTimer timer(PerfStage::ReadbackRowCopy);
    if (!image.lock_base_address_read_only()) return std::nullopt;
    // Built only after the lock succeeded, this unlocks on every later return; the row pointers
    // below are valid only until then.
    struct Unlock {
        platform::PixelBuffer& b;
        ~Unlock() { b.unlock_base_address(); }
    } unlock{image};
    const auto rows = bgra_rows_of(image);
    if (!rows) return std::nullopt;
    const std::size_t row = std::size_t(rows->width) * 4;
    // A picture of the size the encoder takes as NV12 needs no shaping: it is converted
    // from where it lies, never copied whole first.
    const std::uint64_t direct = direct_nv12_.load(std::memory_order_relaxed);
    if (direct != 0 && direct == ((std::uint64_t(rows->width) << 32) | rows->height)) {
        // The BGRA pictures made before the encoder took NV12 are not needed now.
        pool_.drop_idle();
        // NV12 takes one and a half bytes per pixel; with both sides even, halving first is exact:
        // 1920x1080 needs 3110400 bytes.
        WritableFrame out = nv12_pool_.acquire(std::size_t(rows->width) * rows->height / 2 * 3);
        if (!bgra_rows_to_nv12(std::span<const std::uint8_t>(rows->base, rows->bytes), rows->stride, rows->width,
                               rows->height, std::span<std::uint8_t>(out.data(), out.size()))
                 .ok())
            return std::nullopt;
        CapturedFrame f;
        f.timestamp_ms = ts;
        f.width = rows->width;
        f.height = rows->height;
        // Sampled here while the BGRA rows are still at hand, since the frame carries only NV12
        // onwards.
        f.black = frame_rows_are_black(rows->base, rows->stride, rows->width, rows->height);
        f.nv12 = std::move(out).freeze();
        return f;
    }
    WritableFrame out = pool_.acquire(row * rows->height);
    std::uint8_t* dst = out.data();
    // Without padding one copy does; otherwise each row is copied alone so that the result is
    // tightly packed.
    if (rows->stride == row) {
        std::memcpy(dst, rows->base, row * rows->height);
    } else {
        for (std::size_t r = 0; r < rows->height; ++r) std::memcpy(dst + r * row, rows->base + r * rows->stride, row);
    }
    CapturedFrame f{std::move(out).freeze(), ts, rows->width, rows->height};
    f.alpha_is_padding = image.alpha_is_padding();
    return f;
}

void CaptureOutput::stream_did_output_sample_buffer(const platform::SampleBuffer& sample, std::int64_t type) {
    if (type != platform::kSCStreamOutputTypeScreen) return;
    const bool perf = perf_enabled();
    if (perf) perf_count_frame(PerfFrameCounter::DeliveredByWgc);

    if (const json::Json* att = sample.sample_attachments(); att && att->is_array() && !att->empty()) {
        const auto status = cf_i64(cf_member((*att)[0], platform::kSCStreamFrameInfoStatus));
        // Counted before the return below: the capture thread reads this to tell a still window
        // from a stream that delivers nothing.
        if (status && *status == platform::kSCFrameStatusIdle) unchanged_.fetch_add(1, std::memory_order_relaxed);
        if (status && *status != platform::kSCFrameStatusComplete) return;
    }

    auto ts = millis_of(sample.presentation_time_stamp());
    // Without a valid sample time the host clock stands in; if that fails too, 0 tells pacing that
    // there is no usable time.
    if (!ts) ts = millis_of(host_->host_clock_time());
    const std::uint64_t timestamp = ts.value_or(0);

    platform::PixelBuffer* image = sample.image_buffer();
    if (image == nullptr) return;

    // This comes after the image check, so a sample without a picture takes no slot.
    if (!gate(timestamp)) {
        if (perf) perf_count_frame(PerfFrameCounter::DroppedByFpsGate);
        return;
    }

    std::optional<CapturedFrame> frame;
    const std::uint32_t format = image->pixel_format();
    if (format == platform::kPixelFormat64RGBAHalf) {
        // A copy taken under the lock, so the tone map runs without holding it. Half-float frames
        // may come with HDR off and then use the fixed parameters.
        const HdrState hdr = this->hdr();
        const ToneMapParams params = hdr.on ? hdr.params : ToneMapParams{1.0f, 1.5f, 1.0f};
        std::optional<ToneMapped> mapped;
        {
            // The tone map takes the place of the row copy for half-float frames.
            PerfStageTimer timer(PerfStage::ReadbackRowCopy);
            mapped = tone_map_frame(*image, params, pool_, processors_);
        }
        if (!mapped) {
            // An unreadable half-float frame ends the HDR capture, whereas an unreadable BGRA
            // frame below is just skipped.
            hdr_conversion_failed("a half-float frame could not be read");
            return;
        }
        if (!first_hdr_logged_.exchange(true))
            write_log_line(fmt::format("capture: first HDR frame {}x{} converted (peak {:.2f}, knee {:.2f})",
                                       mapped->width, mapped->height, params.peak, params.knee));
        frame = CapturedFrame{std::move(mapped->pixels), timestamp, mapped->width, mapped->height};
    } else if (format == platform::kPixelFormat32BGRA) {
        frame = copy_bgra(*image, timestamp);
        if (!frame) return;
    } else {
        // An unknown format is an error only while HDR is on; otherwise the frame is dropped
        // silently.
        if (hdr().on) hdr_conversion_failed(fmt::format("frames came as {:#x}", format));
        return;
    }

    StreamMessage m;
    m.kind = StreamMessage::Kind::Frame;
    m.frame = std::move(*frame);
    // A full channel loses this frame rather than block the stream's queue, and the loss goes into
    // the same counter as the gate's drops.
    if (sender_.try_send(std::move(m)) == SendResult::Full && perf)
        perf_count_frame(PerfFrameCounter::DroppedByFpsGate);
}

void CaptureOutput::stream_did_stop_with_error(const platform::ErrorRef& error) {
    std::string text = stream_error_text(error);
    write_log_line("capture: screencapturekit stream stopped: " + text);
    StreamMessage m;
    m.kind = StreamMessage::Kind::Stopped;
    m.reason = std::move(text);
    (void)sender_.try_send(std::move(m));
}

}  // namespace vantle::capture
