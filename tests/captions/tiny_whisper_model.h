// The smallest speech model the real caption engine (whisper.cpp) loads and runs: one
// layer each way, 16-wide, random weights and a made-up vocabulary. It recognises
// nothing, but the engine runs its whole pipeline on it and writes its real `out.json`,
// which is what the tests need: no real model can be downloaded on the build machine.
#pragma once

#include <cstdint>
#include <filesystem>

namespace vantle::testing {

// Writes the model file (about 2.4 MB); returns its size in bytes.
std::uint64_t write_tiny_whisper_model(const std::filesystem::path& path, std::uint32_t seed = 1);

}  // namespace vantle::testing
