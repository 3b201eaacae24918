// A voice folder for the tests: an installed engine (the stand-in engine, or any
// library given) and a scripted model the stand-in reads, plus tone makers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vantle::testing {

struct VoiceFolder {
    std::filesystem::path dir;  // the voice folder
    VoiceFolder();
    ~VoiceFolder();
    std::filesystem::path engine_dir() const { return dir / "engine-0.3.42"; }
    std::filesystem::path model_dir() const { return dir / "model-small-en-us-0.15"; }
    // Copies `library` in as the engine and marks it complete with its digest.
    void install_engine(const std::filesystem::path& library) const;
    // The stand-in's model: its words, and which tone (hertz) it hears as which text.
    void install_model(const std::vector<std::string>& words,
                       const std::vector<std::pair<int, std::string>>& tones) const;
};

// The model the voice tests share: the built-in phrase's words and a few more; 500 Hz
// is heard as "[unk] clip it van tell", 700 Hz as "clip item", 900 Hz as "save that".
void install_standard_voice_model(const VoiceFolder& folder);

// `frames` frames of a sine tone at `rate`, the same in each of `channels` channels.
std::vector<std::int16_t> voice_tone(double hertz, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                                     double amplitude = 8000);

}  // namespace vantle::testing
