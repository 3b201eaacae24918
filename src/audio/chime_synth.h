// The synthesised feedback sounds: twelve save chimes and four event cues, rendered
// once per opening of the chime output at the device's own rate and channel count, so
// that playing one afterwards is only a copy.
//
// All arithmetic is single precision on purpose: the sounds are defined by it, and two
// renders at the same rate and channel count are bit-identical.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vantle::audio {

// Interleaved 32-bit float samples at the output's rate; immutable and shared, so a
// player can hold one while the output is replaced.
using PreparedSound = std::shared_ptr<const std::vector<float>>;

// The cues the daemon plays on events (the save chimes are `ChimePreset`).
enum class SoundCue : std::uint8_t { AutoClip = 0, DiskFull = 1, GameStart = 2, GameStop = 3 };
inline constexpr std::size_t kSynthPresetCount = 12;  // `default` to `laser`; `custom` is a file
inline constexpr std::size_t kCueCount = 4;

struct ChimeSounds {
    std::array<PreparedSound, kSynthPresetCount> presets;  // by ChimePreset 0 to 11
    std::array<PreparedSound, kCueCount> cues;             // by SoundCue
};

// Renders the sixteen sounds for an output of `rate` samples per second and `channels`
// channels (0 or 1: mono). Presets first, then cues.
ChimeSounds render_chime_sounds(std::uint32_t rate, std::uint16_t channels);

}  // namespace vantle::audio
