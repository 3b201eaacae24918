// The microphone test: five seconds from the chosen microphone through the same
// suppression, gate, limiter or gain and mono stages the recording applies (with states
// of its own, so the test and the recording never disturb each other), answered with
// the peak level and the sound as a WAV file.
//
// Threads: runs on a command worker; one test at a time per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/platform.h"
#include "settings/record.h"
#include "util/result.h"

namespace vantle::audio {

// Set while a microphone test runs. Voice testing takes the same flag, so the two never
// use the microphone at once.
extern std::atomic<bool> mic_test_running;

// What the test reads of the settings.
struct MicTestSettings {
    std::string device;  // empty: the system's default input
    bool noise_suppression = false;
    bool noise_gate = false;
    std::int32_t gate_db = -45;
    bool limiter = false;
    std::int32_t gain_db = 0;
    bool mono = false;
};
MicTestSettings mic_test_settings(const Settings& s);

struct MicTestRecording {
    std::vector<std::int16_t> samples;  // interleaved, at most five seconds
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

inline constexpr std::uint32_t MIC_TEST_SECONDS = 5;
// The test gives up this long after the five seconds when the microphone is slow.
inline constexpr std::uint32_t MIC_TEST_GRACE_SECONDS = 3;

// Records the test (the caller holds `mic_test_running`): the processed recording, or
// the opener's text, or "The microphone delivered no sound at all.".
Result<MicTestRecording> record_mic_test(const platform::Platform& p, const MicTestSettings& settings);

// The peak in dBFS: 20 log10(peak / 32768) with -32768 counting as 32768; -120 for
// silence.
float mic_test_peak_db(std::span<const std::int16_t> samples);

// A PCM WAV file: the 44-byte header, then the samples as little-endian 16-bit values.
std::string wav_file(std::span<const std::int16_t> samples, std::uint32_t sample_rate, std::uint16_t channels);

// The whole command: takes the flag ("A microphone test is already running." when it
// is taken), records, and answers {"peak_db", "wav_base64"}; the flag is free again on
// every ending.
Result<json::Json> mic_test_record(const platform::Platform& p, const MicTestSettings& settings);

}  // namespace vantle::audio
