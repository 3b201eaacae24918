// Sample and pixel buffers made by a test.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "json/reader.h"
#include "platform/screen_capture.h"
#include "platform/sim/patterns.h"

namespace vantle::testing {

// Keeps its pixels in ordinary memory and lets a test set the stride, the format and whether
// locking works. The lock and unlock counts let a test check that the two calls are paired.
struct FakePixels final : platform::PixelBuffer {
    std::uint32_t format = platform::kPixelFormat32BGRA;
    std::size_t w = 0, h = 0, stride = 0;
    std::vector<std::uint8_t> mem;
    bool lock_fails = false;
    // A flag and not a depth: after two locks, a single unlock already ends access.
    bool locked = false;
    int locks = 0, unlocks = 0;

    // A BGRA buffer filled by `fill(x, y)` -> 4 bytes.
    template <class F>
    static FakePixels bgra(std::size_t w, std::size_t h, std::size_t padding, F fill) {
        FakePixels p;
        p.w = w;
        p.h = h;
        p.stride = w * 4 + padding;
        // Only the pixels are written below, so row padding keeps 0xEE. With w = 2 and padding = 8
        // the stride is 16, and bytes 8 to 15 of each row stay 0xEE, which exposes a reader that
        // ignores the stride.
        p.mem.assign(p.stride * h, 0xEE);
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) {
                const auto px = fill(x, y);
                std::memcpy(&p.mem[y * p.stride + x * 4], px.data(), 4);
            }
        return p;
    }
    // A half-float RGBA buffer with every pixel (r, g, b, 1).
    static FakePixels half(std::size_t w, std::size_t h, std::size_t padding, float r, float g, float b) {
        FakePixels p;
        p.format = platform::kPixelFormat64RGBAHalf;
        p.w = w;
        p.h = h;
        p.stride = w * 8 + padding;
        p.mem.assign(p.stride * h, 0xEE);
        // 0x3C00 is 1.0 as a half-float, so alpha is opaque.
        const std::uint16_t px[4] = {platform::sim::float_to_half(r), platform::sim::float_to_half(g),
                                     platform::sim::float_to_half(b), 0x3C00};
        for (std::size_t y = 0; y < h; ++y)
            for (std::size_t x = 0; x < w; ++x) std::memcpy(&p.mem[y * p.stride + x * 8], px, 8);
        return p;
    }

    std::uint32_t pixel_format() const override { return format; }
    bool is_planar() const override { return format == platform::kPixelFormat420BiPlanarVideoRange; }
    bool lock_base_address_read_only() override {
        // A refused lock leaves the count and the flag alone, so `locks` counts successes only.
        if (lock_fails) return false;
        ++locks;
        locked = true;
        return true;
    }
    void unlock_base_address() override {
        ++unlocks;
        locked = false;
    }
    std::size_t width() const override { return w; }
    std::size_t height() const override { return h; }
    std::size_t bytes_per_row() const override { return stride; }
    // Null until locked, after an unlock, and for an empty buffer, so reading outside the lock
    // yields no pixels.
    const std::uint8_t* base_address() const override { return locked && !mem.empty() ? mem.data() : nullptr; }
};

struct FakeSample final : platform::SampleBuffer {
    std::optional<json::Json> attachments;
    platform::CMTime pts{};
    // Not owned: the buffer must outlive the sample. Null makes a sample without an image.
    platform::PixelBuffer* image = nullptr;

    FakeSample(platform::PixelBuffer* img, std::uint64_t ms) : image(img) {
        // The value counts microseconds at a timescale of 1,000,000, so 5 ms becomes 5000 /
        // 1,000,000 s.
        pts = platform::CMTime{static_cast<std::int64_t>(ms) * 1000, 1'000'000, platform::kCMTimeFlagsValid, 0};
        // Status 0 marks a complete frame. A test can replace the array, or reset it so that the
        // sample reports no attachments.
        attachments = json::Json::array({json::Json{{platform::kSCStreamFrameInfoStatus, 0}}});
    }
    const json::Json* sample_attachments() const override { return attachments ? &*attachments : nullptr; }
    platform::CMTime presentation_time_stamp() const override { return pts; }
    platform::PixelBuffer* image_buffer() const override { return image; }
};

}  // namespace vantle::testing
