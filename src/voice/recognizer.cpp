/*
 * Turns microphone samples into phrase matches with the Vosk library, which is loaded at run time.
 * `voice_engine_load` checks the library against its recorded digest, loads it, and builds a
 * recogniser limited to the built-in phrase and the usable user phrases. `feed` then mixes and
 * resamples sound to 16 kHz mono, gathers it into chunks and passes them to the engine, whose JSON
 * answers `match` searches for a phrase. A recogniser carries resampling state from call to call
 * and has no lock, so one thread should feed it, with blocks in order.
 */
#include "voice/recognizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <utility>

#include "json/reader.h"
#include "json/writer.h"
#include "util/atomic_file.h"
#include "util/sha256.h"
#include "util/text.h"

namespace vantle::voice {

namespace {

constexpr std::size_t kPendingCapacity = 4096;
// 0.1 s at 16 kHz: the engine gets chunks at least this long.
constexpr std::size_t kChunkSamples = 1600;
// From this many all-zero chunks in a row on, digital silence is not sent.
constexpr std::uint32_t kSilentChunksPassed = 20;
constexpr std::size_t kMaxPhrases = 5;

// One code point of valid or invalid UTF-8; an invalid byte is returned as U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // A stray continuation byte or a sequence cut off by the end of the text uses up one byte, so
    // the caller's loop always moves on. `i` must be below `s.size()` on entry.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC, the euro sign.
        c = (c << 6) | (b & 0x3F);
    }
    i += len;
    return c;
}

// Reduces a phrase to lower-case ASCII words with single spaces, the form `match` compares. Only
// whitespace ends a word: "Re-do  it 2!" becomes "redo it", because the hyphen, the digit and the
// exclamation mark vanish without splitting anything.
std::string normalise_phrase(std::string_view piece) {
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
    };
    for (std::size_t i = 0; i < piece.size();) {
        const char32_t c = next_code_point(piece, i);
        if (c >= 'A' && c <= 'Z') {
            word += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || c == '\'') {
            word += static_cast<char>(c);
        } else if (text::is_unicode_whitespace(c)) {
            flush();
        }
        // Everything else (digits, punctuation, other letters) is dropped.
    }
    flush();
    return out;
}

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Err("unreadable");
    Sha256 hasher;
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        // The last read usually comes up short and sets the fail bit, but its bytes still count: a
        // 70000-byte file is hashed as 65536 and then 4464 bytes. `bad` afterwards tells a real
        // read error from the normal end.
        if (in.gcount() > 0) hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return Err("unreadable");
    return digest_hex(hasher.finish());
}

// A path with a zero byte would be cut short when passed as a C string, and another file would be
// opened.
bool has_zero_byte(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

template <class F>
bool look_up(void* lib, const char* name, F& out) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

std::vector<std::string> voice_phrases_parse(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Empty pieces and duplicates do not use up the limit of five: "Clip it; clip it!,,Save that"
    // gives "clip it" and "save that". `start` passes `text.size()` after the last piece, which
    // ends the loop.
    while (start <= text.size() && out.size() < kMaxPhrases) {
        std::size_t end = text.find_first_of("\n,;", start);
        if (end == std::string_view::npos) end = text.size();
        std::string phrase = normalise_phrase(text.substr(start, end - start));
        if (!phrase.empty() && std::find(out.begin(), out.end(), phrase) == out.end()) out.push_back(std::move(phrase));
        start = end + 1;
    }
    return out;
}

// The two engine pointers are taken over and set to null in the source, so its destructor frees
// nothing. The function table is copied, as it owns nothing.
VoiceRecognizer::VoiceRecognizer(VoiceRecognizer&& o) noexcept
    : active_(o.active_),
      phase_(o.phase_),
      sum_(o.sum_),
      rate_(o.rate_),
      count_(o.count_),
      channels_(o.channels_),
      pending_(std::move(o.pending_)),
      phrases_(std::move(o.phrases_)),
      skipped_(std::move(o.skipped_)),
      api_(o.api_),
      model_(std::exchange(o.model_, nullptr)),
      recognizer_(std::exchange(o.recognizer_, nullptr)),
      silent_chunks_(o.silent_chunks_) {}

// The recogniser was made from the model, so it is freed first. Either pointer may be null, after
// a move or a load that stopped halfway.
VoiceRecognizer::~VoiceRecognizer() {
    if (recognizer_ != nullptr) api_.recognizer_free(recognizer_);
    if (model_ != nullptr) api_.model_free(model_);
}

Result<VoiceRecognizer> voice_engine_load(const std::filesystem::path& engine_dir,
                                          const std::filesystem::path& model_dir,
                                          const std::vector<std::string>& phrases) {
    static constexpr const char* kBadFolder = "The voice command cannot read its files from a folder with this name.";
    static constexpr const char* kWrongEngine = "The voice engine is not the expected version.";
    static constexpr const char* kNoModel = "The voice model could not be loaded.";

    const auto lib_path = engine_dir / kEngineLibraryName;
    if (has_zero_byte(lib_path)) return Err(kBadFolder);
    // Downloaded code is loaded only as it was verified at install: the marker holds the
    // digest of the library that was unpacked.
    auto marker = read_small_file(engine_dir / kCompleteMarker, 256);
    auto digest = file_sha256_hex(lib_path);
    std::string recorded = marker ? *marker : std::string();
    while (!recorded.empty() && (recorded.back() == '\n' || recorded.back() == '\r')) recorded.pop_back();
    // The comparison must come before `dlopen`, since loading a library already runs its
    // initialisers. A missing marker, an unreadable library and a differing digest all end here.
    if (!marker || !digest || recorded != *digest) return Err(kWrongEngine);

    // Clears any older error, so that the text read after a failure belongs to this `dlopen`.
    // `RTLD_NOW` makes unresolved symbols fail here instead of at a later call, and `RTLD_LOCAL`
    // keeps the library's symbols from other libraries.
    dlerror();
    void* lib = dlopen(lib_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        return Err(std::string("The voice engine could not be loaded: ") + (why != nullptr ? why : ""));
    }
    VoiceEngineApi api;
    const bool all = look_up(lib, "vosk_set_log_level", api.set_log_level) &&
                     look_up(lib, "vosk_model_new", api.model_new) &&
                     look_up(lib, "vosk_model_free", api.model_free) &&
                     look_up(lib, "vosk_model_find_word", api.model_find_word) &&
                     look_up(lib, "vosk_recognizer_new_grm", api.recognizer_new_grm) &&
                     look_up(lib, "vosk_recognizer_accept_waveform_s", api.accept_waveform_s) &&
                     look_up(lib, "vosk_recognizer_result", api.result) &&
                     look_up(lib, "vosk_recognizer_partial_result", api.partial_result) &&
                     look_up(lib, "vosk_recognizer_reset", api.reset) &&
                     look_up(lib, "vosk_recognizer_free", api.recognizer_free);
    // The library stays loaded for the rest of the process, whatever happens next.
    if (!all) return Err(kWrongEngine);
    if (has_zero_byte(model_dir)) return Err(kBadFolder);

    api.set_log_level(-1);
    void* model = api.model_new(model_dir.c_str());
    if (model == nullptr) return Err(kNoModel);

    VoiceRecognizer rec;
    rec.api_ = api;
    rec.model_ = model;  // freed by the recogniser's destructor from here on
    rec.phrases_.emplace_back(kBuiltInPhrase);
    for (const auto& phrase : phrases) {
        // A phrase needs at least two words, and the model must know each one, since the engine
        // cannot recognise words outside its vocabulary. Others land in `skipped_`, which the
        // microphone test reports.
        bool known = phrase.find(' ') != std::string::npos;
        for (std::size_t start = 0; known && start <= phrase.size();) {
            std::size_t end = phrase.find(' ', start);
            if (end == std::string::npos) end = phrase.size();
            known = api.model_find_word(model, phrase.substr(start, end - start).c_str()) >= 0;
            start = end + 1;
        }
        (known ? rec.phrases_ : rec.skipped_).push_back(phrase);
    }
    // Builds a JSON list, for example ["save that","[unk]"]. The closing entry ends the list
    // without a stray comma and gives the engine something to choose for other speech, so it is
    // not forced onto a phrase.
    std::string grammar = "[";
    for (const auto& p : rec.phrases_) grammar += json::Json(p).dump() + ",";
    grammar += "\"[unk]\"]";
    rec.recognizer_ = api.recognizer_new_grm(model, 16000.0F, grammar.c_str());
    if (rec.recognizer_ == nullptr) return Err(kNoModel);
    rec.pending_.reserve(kPendingCapacity);
    return rec;
}

std::optional<std::string_view> VoiceRecognizer::feed(const std::int16_t* samples, std::size_t count,
                                                      std::uint32_t rate, std::uint16_t channels) {
    // Sound below 16 kHz is not upsampled, and a channel count of zero would divide by zero below.
    // Such blocks leave the state untouched.
    if (channels == 0 || rate < 16000) return std::nullopt;
    // A new format restarts the averaging, as a half-filled average would mix two rates. Samples
    // in `pending_` stay, because they are already 16 kHz mono.
    if (!active_ || rate_ != rate || channels_ != channels) {
        active_ = true;
        rate_ = rate;
        channels_ = channels;
        phase_ = 0;
        sum_ = 0;
        count_ = 0;
    }
    const double step = static_cast<double>(rate) / 16000.0;
    // `count` covers all channels together: 960 samples in two channels are 480 frames. An
    // incomplete last frame is ignored.
    const std::size_t frames = count / channels;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::int16_t* frame = samples + f * channels;
        double mono = 0;
        for (std::uint16_t c = 0; c < channels; ++c) mono += frame[c];
        sum_ += mono / channels;
        ++count_;
        phase_ += 1;
        // Each output sample is the average of the frames since the last one, and the remainder
        // carries over. At 48000 Hz `step` is 3, so three frames make one sample; at 44100 Hz it
        // is 2.75625, and the groups run 3, 3, 3, 3, 2 at first.
        if (phase_ >= step) {
            phase_ -= step;
            const double v = std::clamp(std::trunc(sum_ / count_), -32768.0, 32767.0);
            pending_.push_back(static_cast<std::int16_t>(v));
            sum_ = 0;
            count_ = 0;
        }
    }
    if (pending_.size() < kChunkSamples) return std::nullopt;
    if (std::all_of(pending_.begin(), pending_.end(), [](std::int16_t s) { return s == 0; })) {
        if (silent_chunks_ < std::numeric_limits<std::uint32_t>::max()) ++silent_chunks_;
        // The first 20 silent chunks still go to the engine, which lets it notice the end of an
        // utterance. From the 21st on they are dropped, until a chunk with any non-zero sample
        // resets the count.
        if (silent_chunks_ > kSilentChunksPassed) {
            pending_.clear();
            return std::nullopt;
        }
    } else {
        silent_chunks_ = 0;
    }
    const int done = api_.accept_waveform_s(recognizer_, pending_.data(), static_cast<int>(pending_.size()));
    pending_.clear();
    // A nonzero `done` means that the utterance ended, and the final text is read; otherwise the
    // partial text is searched, so a phrase can match while the speaker is still talking.
    auto found = done != 0 ? match(api_.result(recognizer_), "text") : match(api_.partial_result(recognizer_), "partial");
    // Without the reset, the next partial text would still contain the phrase and match again.
    // `found` stays valid, as it points into `phrases_` and not into the engine's text.
    if (found) api_.reset(recognizer_);
    return found;
}

std::optional<std::string_view> VoiceRecognizer::match(const char* engine_text, const char* key) const {
    if (engine_text == nullptr) return std::nullopt;
    auto parsed = json::parse_json(engine_text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    // The added spaces make the search match whole words: " save that now " contains " save that
    // ", but " save thatch " does not. The first phrase in list order wins, and the built-in one
    // is first.
    const std::string said = " " + it->get<std::string>() + " ";
    for (const auto& p : phrases_) {
        // The view is valid only while this recogniser lives; callers that keep it longer must
        // copy it.
        if (said.find(" " + p + " ") != std::string::npos) return std::string_view(p);
    }
    return std::nullopt;
}

}  // namespace vantle::voice
