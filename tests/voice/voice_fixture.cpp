/*
 * Builds a throwaway voice folder on disk, and the tones to play to it. VoiceFolder makes a fresh
 * temporary directory when constructed and removes the whole tree when destroyed, so the object
 * must outlive whatever uses its paths. In between, the install methods fill the engine and model
 * folders and put a `.complete` marker in each; neither needs the other to run first.
 */
#include "voice/voice_fixture.h"

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "util/sha256.h"

namespace vantle::testing {

namespace fs = std::filesystem;

VoiceFolder::VoiceFolder() {
    char tmpl[] = "/tmp/vantle-voice-XXXXXX";
    if (::mkdtemp(tmpl)) dir = tmpl;
}

VoiceFolder::~VoiceFolder() {
    // The error_code overload reports a failure without throwing, as an exception must not leave a
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void VoiceFolder::install_engine(const fs::path& library) const {
    fs::create_directories(engine_dir());
    fs::copy_file(library, engine_dir() / "libvosk.so", fs::copy_options::overwrite_existing);
    // The digest is taken from the source library, the same bytes that were just copied.
    std::ifstream in(library, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::ofstream(engine_dir() / ".complete") << sha256_hex(bytes.str());
}

void VoiceFolder::install_model(const std::vector<std::string>& words,
                                const std::vector<std::pair<int, std::string>>& tones) const {
    fs::create_directories(model_dir());
    std::ofstream vocabulary(model_dir() / "vocabulary");
    for (const auto& w : words) vocabulary << w << "\n";
    std::ofstream tone_file(model_dir() / "tones");
    for (const auto& [hz, text] : tones) tone_file << hz << " " << text << "\n";
    std::ofstream(model_dir() / ".complete");
}

void install_standard_voice_model(const VoiceFolder& folder) {
    folder.install_model({"clip", "it", "van", "tell", "save", "that", "replay"},
                         {{500, "[unk] clip it van tell"}, {700, "clip item"}, {900, "save that"}});
}

std::vector<std::int16_t> voice_tone(double hertz, std::uint32_t rate, std::uint16_t channels, std::size_t frames,
                                     double amplitude) {
    std::vector<std::int16_t> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        // At 500 Hz and a rate of 16000 a period is 32 frames, so frame 8 is the peak: 8000 by
        // default.
        const auto v = static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hertz * static_cast<double>(i) / rate));
        for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

}  // namespace vantle::testing
