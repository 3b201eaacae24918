// A clip's captions: the words with their times, kept beside the clip as
// `<stem>.captions.json`, written whole through a temporary file and a rename.
//
// The file is one compact JSON object with its members in a fixed order:
//   {"v":1,"language":"en","model":"base","words":[{"s":0.5,"e":1.0,"w":"hi"}]}
// Reading also takes the array forms ([v, language, model, words], a word as
// [s, e, w]), white space anywhere and further members of the document object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::captions {

inline constexpr std::size_t kMaxCaptionWords = 5000;
inline constexpr std::size_t kMaxCaptionWordChars = 40;

struct Word {
    std::string w;
    double s = 0;  // seconds from the clip's start
    double e = 0;
    bool operator==(const Word&) const = default;
};

struct CaptionsDoc {
    std::uint32_t v = 1;
    std::string language;  // "en", "und" when not known
    std::string model;     // "base", "small", or "edited" for one first made by an edit
    std::vector<Word> words;
};

// round(x × 1000) / 1000, halves away from zero.
double round_to_millis(double seconds);

// The stored form of the words: texts trimmed, times rounded to milliseconds; or the
// first rule broken (at most 5000 words; a word 1 to 40 characters, no control
// character; times finite, 0 ≤ s ≤ e ≤ 86400).
Result<std::vector<Word>> validate_caption_words(const std::vector<Word>& words);

// `<stem>.captions.json` beside the clip.
std::filesystem::path captions_path(const std::filesystem::path& clip);
// The file's text (compact, members in order).
std::string captions_doc_text(const CaptionsDoc& doc);
// Writes the clip's captions; "Could not save the captions: …" keeps any earlier file.
Status write_captions_doc(const std::filesystem::path& clip, const CaptionsDoc& doc);
// The clip's captions; none when it has none.
Result<std::optional<CaptionsDoc>> read_captions_doc(const std::filesystem::path& clip);

// A list of words as the UI sends or the file holds it (objects with exactly `s`, `e`,
// `w`, or arrays of three); the reader's own message on a bad shape.
Result<std::vector<Word>> read_words(json::JsonIn& in);

// Reply forms (sorted keys): words as [{"e","s","w"}], a non-finite time as null;
// the document without `v` (transcription and edits) or with it (`get_clip_captions`).
json::Json caption_words_json(const std::vector<Word>& words);
json::Json captions_doc_reply(const CaptionsDoc& doc);
json::Json captions_doc_full_reply(const CaptionsDoc& doc);

}  // namespace vantle::captions
