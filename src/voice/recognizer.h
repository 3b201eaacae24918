// The speech engine (Vosk), loaded at run time from the voice folder by symbol name, and
// a recogniser on it restricted to the wake phrases. Fed with the microphone's 16-bit
// blocks at whatever rate and channel count it has; answers which phrase was just said.
//
// Threads: a `VoiceRecognizer` belongs to one thread (the listener or one voice test);
// the engine is never called from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::voice {

// The wake phrase every grammar holds, as the engine hears it.
inline constexpr std::string_view kBuiltInPhrase = "clip it van tell";
// The library file inside the engine folder.
inline constexpr std::string_view kEngineLibraryName = "libvosk.so";
// The marker written in the engine folder when it is complete; it holds the library's
// SHA-256 (64 lower-case hexadecimal digits), checked before every load.
inline constexpr std::string_view kCompleteMarker = ".complete";

// At most five distinct phrases of lower-case ASCII letters, apostrophes and single
// spaces, from the setting's text (split at newlines, commas and semicolons).
std::vector<std::string> voice_phrases_parse(std::string_view text);

// The engine's entry points, looked up by name.
struct VoiceEngineApi {
    void (*set_log_level)(int) = nullptr;
    void* (*model_new)(const char*) = nullptr;
    void (*model_free)(void*) = nullptr;
    int (*model_find_word)(void*, const char*) = nullptr;
    void* (*recognizer_new_grm)(void*, float, const char*) = nullptr;
    int (*accept_waveform_s)(void*, const short*, int) = nullptr;
    const char* (*result)(void*) = nullptr;
    const char* (*partial_result)(void*) = nullptr;
    void (*reset)(void*) = nullptr;
    void (*recognizer_free)(void*) = nullptr;
};

class VoiceRecognizer {
public:
    VoiceRecognizer(VoiceRecognizer&& other) noexcept;
    VoiceRecognizer& operator=(VoiceRecognizer&&) = delete;
    VoiceRecognizer(const VoiceRecognizer&) = delete;
    VoiceRecognizer& operator=(const VoiceRecognizer&) = delete;
    // Frees the recogniser, then the model; the library stays loaded.
    ~VoiceRecognizer();

    // The grammar's phrases: the built-in one first, then the accepted user phrases.
    const std::vector<std::string>& phrases() const { return phrases_; }
    // The user phrases left out of the grammar (one word, or a word the model lacks).
    const std::vector<std::string>& skipped() const { return skipped_; }

    // One block of interleaved samples; the phrase matched, if any (one of `phrases()`).
    // Allocates nothing once the pending buffer has its capacity.
    std::optional<std::string_view> feed(const std::int16_t* samples, std::size_t count, std::uint32_t rate,
                                         std::uint16_t channels);

private:
    friend Result<VoiceRecognizer> voice_engine_load(const std::filesystem::path&, const std::filesystem::path&,
                                                     const std::vector<std::string>&);
    VoiceRecognizer() = default;
    std::optional<std::string_view> match(const char* engine_text, const char* key) const;

    // Resampler to 16 kHz mono: each output sample averages the input frames it covers.
    bool active_ = false;
    double phase_ = 0;
    double sum_ = 0;
    std::uint32_t rate_ = 0;
    std::uint32_t count_ = 0;
    std::uint16_t channels_ = 0;
    std::vector<std::int16_t> pending_;
    std::vector<std::string> phrases_;
    std::vector<std::string> skipped_;
    VoiceEngineApi api_;
    void* model_ = nullptr;
    void* recognizer_ = nullptr;
    std::uint32_t silent_chunks_ = 0;
};

// Loads the engine of `engine_dir` (only when its marker holds the library's digest)
// and the model of `model_dir`, with a grammar of the built-in phrase and `phrases`.
Result<VoiceRecognizer> voice_engine_load(const std::filesystem::path& engine_dir,
                                          const std::filesystem::path& model_dir,
                                          const std::vector<std::string>& phrases);

inline std::optional<std::string_view> voice_feed(VoiceRecognizer& recognizer, const std::int16_t* samples,
                                                  std::size_t count, std::uint32_t rate, std::uint16_t channels) {
    return recognizer.feed(samples, count, rate, channels);
}

}  // namespace vantle::voice
