/*
 * Moves a clip's captions between memory, the JSON file beside the clip and the command replies,
 * and checks words before they are stored. Writing builds the whole text with its members in a
 * fixed order and replaces the file in one step; reading limits the size, parses through the
 * record readers and accepts one format version. Validation is a separate step that the writer
 * does not repeat, so callers have to run it first. The file reader and the edit command share one
 * word reader, and so accept the same shapes.
 */
#include "captions/document.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::captions {

namespace fs = std::filesystem;
using json::Json;
using json::JsonIn;

namespace {

// A captions file is small (5000 words); anything far larger is not one of ours.
constexpr std::size_t kMaxCaptionsFileBytes = 16 * 1024 * 1024;

Result<Word> read_word(JsonIn& in) {
    // The callback below gets a member's position in this list, so reordering it means changing
    // the index tests too: 0 is `s`, 1 is `e`, 2 is `w`. The closing true refuses further members,
    // where `kDoc` passes false and lets them through.
    static const json::RecordSpec kWord{"Word", {{"s", true}, {"e", true}, {"w", true}}, true};
    Word word;
    VANTLE_TRY(json::read_record(
        in, kWord,
        [&](std::size_t index, JsonIn& field) -> Status {
            if (index == 2) {
                VANTLE_ASSIGN_OR_RETURN(word.w, json::read_string(field));
                return Ok();
            }
            VANTLE_ASSIGN_OR_RETURN(double t, json::read_f64(field));
            (index == 0 ? word.s : word.e) = t;
            return Ok();
        },
        {}));
    return word;
}

Result<CaptionsDoc> read_doc(JsonIn& in) {
    static const json::RecordSpec kDoc{
        "CaptionsDoc", {{"v", true}, {"language", true}, {"model", true}, {"words", true}}, false};
    CaptionsDoc doc;
    VANTLE_TRY(json::read_record(
        in, kDoc,
        [&](std::size_t index, JsonIn& field) -> Status {
            // The cases follow the order of the members in `kDoc`; the last one, `words`, is the
            // default.
            switch (index) {
                case 0: {
                    VANTLE_ASSIGN_OR_RETURN(doc.v, json::read_u32(field));
                    return Ok();
                }
                case 1: {
                    VANTLE_ASSIGN_OR_RETURN(doc.language, json::read_string(field));
                    return Ok();
                }
                case 2: {
                    VANTLE_ASSIGN_OR_RETURN(doc.model, json::read_string(field));
                    return Ok();
                }
                default: {
                    VANTLE_ASSIGN_OR_RETURN(doc.words, read_words(field));
                    return Ok();
                }
            }
        },
        {}));
    return doc;
}

// JSON has no way to write NaN or infinity, so such a time becomes null.
Json time_json(double t) { return std::isfinite(t) ? Json(t) : Json(nullptr); }

}  // namespace

// For example 1.2346 becomes 1234.6, rounds to 1235 and gives 1.235.
double round_to_millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

// All or nothing: the first word that breaks a rule fails the whole list, and no partial result is
// returned.
Result<std::vector<Word>> validate_caption_words(const std::vector<Word>& words) {
    if (words.size() > kMaxCaptionWords)
        return Err("A clip can have at most " + std::to_string(kMaxCaptionWords) + " caption words.");
    std::vector<Word> kept;
    kept.reserve(words.size());
    for (const Word& word : words) {
        // Texts from the UI or the engine may carry invalid bytes: they are counted and
        // checked as what the file will hold.
        const std::string clean = text::lossy_utf8(word.w);
        // `w` is a view into `clean`, so `clean` has to live until the word is copied into `kept`.
        const std::string_view w = text::trim(clean);
        if (w.empty()) return Err("A caption word cannot be empty.");
        if (text::char_count(w) > kMaxCaptionWordChars)
            return Err("A caption word can be at most " + std::to_string(kMaxCaptionWordChars) + " characters.");
        if (text::has_control(w)) return Err("A caption word cannot contain control characters.");
        // The finite checks are needed because every comparison with NaN is false and would let it
        // pass. With 0 ≤ s ≤ e, the upper limit of 86400 seconds (24 hours) on `e` bounds `s` as
        // well.
        if (!std::isfinite(word.s) || !std::isfinite(word.e) || word.e > 86400.0 || word.e < word.s || word.s < 0)
            return Err("A caption word has an invalid time.");
        // Both times round the same way, so the start still cannot come after the end.
        kept.push_back(Word{std::string(w), round_to_millis(word.s), round_to_millis(word.e)});
    }
    return kept;
}

fs::path captions_path(const fs::path& clip) { return sidecar_path(clip, "captions.json"); }

std::string captions_doc_text(const CaptionsDoc& doc) {
    // An ordered object keeps the members as inserted; the plain `Json` of the replies sorts its
    // keys.
    json::OrderedJson out = json::OrderedJson::object();
    out["v"] = doc.v;
    out["language"] = doc.language;
    out["model"] = doc.model;
    json::OrderedJson words = json::OrderedJson::array();
    for (const Word& w : doc.words) {
        json::OrderedJson o = json::OrderedJson::object();
        o["s"] = std::isfinite(w.s) ? json::OrderedJson(w.s) : json::OrderedJson(nullptr);
        o["e"] = std::isfinite(w.e) ? json::OrderedJson(w.e) : json::OrderedJson(nullptr);
        o["w"] = w.w;
        words.push_back(std::move(o));
    }
    out["words"] = std::move(words);
    return json::dump(out);
}

// Through a temporary file of its own and a rename: a transcription and an edit may
// write the same clip's captions at once, and each must leave a whole file.
Status write_captions_doc(const fs::path& clip, const CaptionsDoc& doc) {
    auto written = write_file_atomic(captions_path(clip), captions_doc_text(doc), 0666);
    if (!written.ok()) return Err("Could not save the captions: " + written.error());
    return Ok();
}

Result<std::optional<CaptionsDoc>> read_captions_doc(const fs::path& clip) {
    const fs::path path = captions_path(clip);
    std::error_code ec;
    // Only a clear "not there" counts as having no captions. If the check itself fails, the read
    // below goes ahead and reports why.
    if (!fs::exists(path, ec) && !ec) return std::optional<CaptionsDoc>();
    auto bytes = read_small_file(path, kMaxCaptionsFileBytes);
    if (!bytes.ok()) {
        // This compares the exact error text of `read_small_file`; if that text changes, this
        // branch stops matching and the raw message is passed on.
        if (bytes.error() == "file is too large") return Err("The captions file could not be read.");
        return std::move(bytes).take_error();
    }
    auto doc = json::from_text<CaptionsDoc>(*bytes, &read_doc);
    if (!doc.ok()) return Err("The captions file could not be read.");
    // Checked only after the shape has been read, and any number but 1 is refused, so a new format
    // version has to be admitted here.
    if (doc->v != 1) return Err("The captions file is from a newer version of Vantle.");
    return std::optional<CaptionsDoc>(std::move(*doc));
}

Result<std::vector<Word>> read_words(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    // Looking ahead first gives a value of another kind the reader's own type error.
    if (p != JsonIn::Peek::Array) return in.invalid_type("a sequence");
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<Word> words;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        // The end of the array is the only successful way out; an empty array gives an empty list,
        // and one bad word fails them all.
        if (!more) return words;
        VANTLE_ASSIGN_OR_RETURN(Word w, read_word(in));
        words.push_back(std::move(w));
    }
}

Json caption_words_json(const std::vector<Word>& words) {
    Json out = Json::array();
    for (const Word& w : words) out.push_back(Json{{"e", time_json(w.e)}, {"s", time_json(w.s)}, {"w", w.w}});
    return out;
}

Json captions_doc_reply(const CaptionsDoc& doc) {
    return Json{{"language", doc.language}, {"model", doc.model}, {"words", caption_words_json(doc.words)}};
}

Json captions_doc_full_reply(const CaptionsDoc& doc) {
    Json out = captions_doc_reply(doc);
    out["v"] = doc.v;
    return out;
}

}  // namespace vantle::captions
