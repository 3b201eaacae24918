// The speech noise suppressor under the microphone's noise-suppression stage: it works
// on 10 ms frames of mono sound at 48 kHz (480 values) and learns the steady noise of
// the room, which it then removes while keeping the voice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "util/result.h"

namespace vantle::audio {

class NoiseSuppressor {
public:
    // The only rate and frame size the suppressor takes.
    static constexpr std::uint32_t RATE = 48000;
    static constexpr std::size_t FRAME_VALUES = 480;

    virtual ~NoiseSuppressor() = default;

    // Suppresses one frame in place. Values are in the 16-bit range (-32768 .. 32767),
    // not scaled to 1.0, in and out. Consecutive calls are consecutive frames of one
    // stream; the suppressor keeps its noise estimate between them. Allocates nothing.
    virtual void process(std::span<float, FRAME_VALUES> frame) = 0;
};

// A fresh suppressor that has heard nothing yet.
Result<std::unique_ptr<NoiseSuppressor>> make_noise_suppressor();

}  // namespace vantle::audio
