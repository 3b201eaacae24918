// The simulated machine's output devices as the end-to-end tests read them: what an
// output recorded (through the control socket) and the check that it played a sound.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "json/reader.h"

namespace vantle::testing {


// What the output recorded so far, as floats (f32 outputs).
std::vector<float> output_recorded(const std::filesystem::path& root, const std::string& output);

// Waits until the output recorded at least `samples`, then a second longer so that a
// sound that should have been dropped would have shown up too.
std::vector<float> output_recording_of(const std::filesystem::path& root, const std::string& output,
                                       std::size_t samples);

// `v` without its silent tail.
std::vector<float> trimmed(std::vector<float> v);

// A device's record holds every block that was not pure silence: `sound` × gain up to
// its last sounding sample, then silence to the end of that block and nothing more.
void expect_same_sound(const std::vector<float>& got, const std::vector<float>& sound, float gain,
                       const std::string& what);

}  // namespace vantle::testing
