// The pixels of one simulated sample (a screen frame or a camera picture), valid during
// the callback only: they point into memory the producer keeps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/screen_capture.h"

namespace vantle::platform::sim {

class SimPixelBuffer final : public PixelBuffer {
public:
    std::uint32_t format = kPixelFormat32BGRA;
    std::size_t w = 0, h = 0, stride = 0;
    const std::uint8_t* memory = nullptr;
    bool lock_fails = false;
    bool locked = false;

    std::uint32_t pixel_format() const override { return format; }
    bool is_planar() const override { return format == kPixelFormat420BiPlanarVideoRange; }
    bool lock_base_address_read_only() override {
        if (lock_fails) return false;
        locked = true;
        return true;
    }
    void unlock_base_address() override { locked = false; }
    std::size_t width() const override { return w; }
    std::size_t height() const override { return h; }
    std::size_t bytes_per_row() const override { return stride; }
    const std::uint8_t* base_address() const override { return locked ? memory : nullptr; }
};

}  // namespace vantle::platform::sim
