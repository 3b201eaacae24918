// The stream's output: it receives every sample on the stream's serial queue, drops
// incomplete frames, stamps each with a millisecond time, thins the stream to the frame
// rate with the frame gate, converts the pixels into one tightly packed 8-bit BGRA
// picture (tone-mapping half-float frames) and hands it to the capture thread through
// the frame channel without ever waiting. A stream that stops tells why through the
// same channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "capture/frame.h"
#include "capture/hdr.h"
#include "platform/screen_capture.h"

namespace vantle::capture {

// The product's reverse-domain identifier: the capture queue's label starts with it, and
// an application whose bundle identifier is it (or starts with it and a dot) is ours.
inline constexpr std::string_view kProductIdentifier = "app.vantle";

// The user text of a stream error.
std::string stream_error_text(const platform::ErrorRef& error);

class CaptureOutput final : public platform::StreamOutput {
public:
    // `fps` is raised to at least 1. `host` answers the host clock for samples without
    // a valid time.
    CaptureOutput(FrameChannel::Sender sender, std::uint32_t fps,
                  std::shared_ptr<platform::ScreenCaptureKit> host, std::optional<unsigned> processors);

    void stream_did_output_sample_buffer(const platform::SampleBuffer& sample, std::int64_t type) override;
    void stream_did_stop_with_error(const platform::ErrorRef& error) override;

    // The HDR state under its lock.
    void set_hdr(const HdrState& state);
    HdrState hdr() const;
    // Ends HDR capture: sets the latch, logs, and tells the capture thread to stop.
    void hdr_conversion_failed(std::string_view reason);

    // Pictures made so far (a steady state makes none).
    std::uint64_t buffer_allocations() const { return pool_.allocations() + nv12_pool_.allocations(); }
    // BGRA pictures kept idle for reuse (none while pictures go straight into NV12).
    std::size_t idle_bgra_pictures() const { return pool_.idle(); }

    // BGRA pictures of this (even) size go straight from the captured buffer into the
    // encoder's NV12 input, with their black-frame sample, instead of being copied: the
    // capture thread asks for it while such a picture needs no shaping. 0 × 0: none.
    void set_direct_nv12(std::uint32_t width, std::uint32_t height);
    std::pair<std::uint32_t, std::uint32_t> direct_nv12() const {
        const std::uint64_t v = direct_nv12_.load(std::memory_order_relaxed);
        return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
    }

    // How many times the stream said its picture had not changed (a still window sends
    // no picture, only this now and then): the source is there and shows what it showed.
    std::uint64_t unchanged_pictures() const { return unchanged_.load(std::memory_order_relaxed); }

private:
    // The frame gate: true when the frame passes.
    bool gate(std::uint64_t timestamp_ms);
    std::optional<CapturedFrame> copy_bgra(platform::PixelBuffer& image, std::uint64_t ts);

    FrameChannel::Sender sender_;
    std::shared_ptr<platform::ScreenCaptureKit> host_;
    std::optional<unsigned> processors_;

    std::mutex gate_mu_;
    std::optional<std::uint64_t> first_ts_;
    std::optional<std::uint64_t> last_slot_;
    std::uint64_t fps_;

    mutable std::mutex hdr_mu_;
    HdrState hdr_;
    std::atomic<bool> first_hdr_logged_{false};

    FramePool pool_;
    std::atomic<std::uint64_t> direct_nv12_{0};  // width << 32 | height
    std::atomic<std::uint64_t> unchanged_{0};
    FramePool nv12_pool_;
};

}  // namespace vantle::capture
