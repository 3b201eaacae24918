/*
 * Turns the engine's JSON output into a language and a list of timed words. The text is repaired
 * until a strict parser takes it, then each segment's tokens are joined into pending words with
 * optional millisecond offsets. Annotations are dropped from the joined list of all segments, so
 * one that runs across a segment border is still found. The last step puts the times in order,
 * attaches loose punctuation and converts to seconds; it has to come last, because it relies on
 * the annotations being gone.
 */
#include "captions/engine_result.h"

#include <algorithm>

#include "json/reader.h"
#include "util/text.h"

namespace vantle::captions {

using json::Json;

namespace {

using Offsets = std::pair<std::int64_t, std::int64_t>;

// A word still being put together. `offsets` is start and end in milliseconds, and stays empty
// when neither the tokens nor the segment gave a time.
struct PendingWord {
    std::string text;
    std::optional<Offsets> offsets;
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Engine markers such as "[_BEG_]" and "<|endoftext|>", never words.
bool is_special_token(std::string_view t) {
    if (t.size() < 2) return false;
    return (t.starts_with("[_") && t.ends_with("]")) || (t.starts_with("<|") && t.ends_with("|>"));
}

// Compares sizes after trimming, so white space means here exactly what `text::trim_start` takes
// it to be.
bool starts_with_space(std::string_view s) { return !s.empty() && text::trim_start(s).size() != s.size(); }

// Splits at runs of white space.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        s = text::trim_start(s);
        if (s.empty()) return out;
        // The end of the first piece: the first white space character.
        std::size_t end = 0;
        // Steps by whole UTF-8 characters, using the lead byte for the length (0xC3 means two
        // bytes), so the white space test never starts in the middle of a character.
        while (end < s.size()) {
            const std::string_view rest = s.substr(end);
            if (text::trim_start(rest).size() != rest.size()) break;
            const unsigned char c = static_cast<unsigned char>(s[end]);
            end += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        }
        // A sequence cut short at the end of the text could carry `end` past it.
        end = std::min(end, s.size());
        out.push_back(s.substr(0, end));
        s.remove_prefix(end);
    }
}

// The words of one segment, with their times in milliseconds where known.
std::vector<PendingWord> segment_words(const Json& seg) {
    std::vector<PendingWord> words;
    const auto seg_offsets = json_offsets(seg);
    const Json* tokens = seg.contains("tokens") ? &seg.at("tokens") : nullptr;
    // Tokens are preferred because they can carry their own times. The segment's plain text is
    // used only when `tokens` is missing, empty or not an array.
    if (tokens && tokens->is_array() && !tokens->empty()) {
        bool new_word = true;
        for (const Json& tok : *tokens) {
            if (!tok.is_object()) continue;
            auto t = tok.find("text");
            if (t == tok.end() || !t->is_string()) continue;
            const std::string& raw = t->get_ref<const std::string&>();
            const std::string_view trimmed = text::trim(raw);
            if (is_special_token(trimmed)) continue;
            // A blank token adds no text but ends the current word, so the next piece starts a new
            // one.
            if (trimmed.empty()) {
                new_word = true;
                continue;
            }
            const auto tok_offsets = json_offsets(tok);
            // A leading space marks the start of a word: " hel", "lo", " wor", "ld" become "hello"
            // and "world".
            if (new_word || starts_with_space(raw) || words.empty()) {
                words.push_back(PendingWord{std::string(trimmed), tok_offsets});
            } else {
                PendingWord& last = words.back();
                // Only the end needs trimming, since a piece with leading white space has already
                // started a new word above.
                last.text += text::trim_end(raw);
                // Joining widens the time: (100, 200) followed by (200, 350) gives (100, 350). If
                // the first piece had no time, the word takes that of the first later piece that
                // has one.
                if (last.offsets && tok_offsets)
                    last.offsets->second = std::max(last.offsets->second, tok_offsets->second);
                else if (!last.offsets)
                    last.offsets = tok_offsets;
            }
            new_word = false;
        }
    } else if (auto t = seg.find("text"); t != seg.end() && t->is_string()) {
        // These pieces have no times of their own; they get them from the segment below.
        for (std::string_view piece : split_words(t->get_ref<const std::string&>()))
            if (!is_special_token(piece)) words.push_back(PendingWord{std::string(piece), std::nullopt});
    }

    if (seg_offsets) {
        // A lone word takes the segment's whole time, even over a time from its tokens.
        if (words.size() == 1) {
            words[0].offsets = seg_offsets;
        } else if (words.size() >= 2 &&
                   std::any_of(words.begin(), words.end(), [](const PendingWord& w) { return !w.offsets; })) {
            // Shared out by text length: longer words take longer to say.
            const std::int64_t from = seg_offsets->first;
            // A segment that ends before it starts counts as having no length, which puts all its
            // words at `from`.
            const std::int64_t span = std::max<std::int64_t>(seg_offsets->second - from, 0);
            std::int64_t total = 0;
            std::vector<std::int64_t> weights;
            weights.reserve(words.size());
            for (const PendingWord& w : words) {
                weights.push_back(std::max<std::int64_t>(static_cast<std::int64_t>(text::char_count(w.text)), 1));
                total += weights.back();
            }
            total = std::max<std::int64_t>(total, 1);
            std::int64_t before = 0;
            for (std::size_t i = 0; i < words.size(); ++i) {
                // Multiplying before dividing keeps the fractions that integer division would
                // lose. With from 1000, span 900 and words of 2 and 4 characters, the times are
                // 1000 to 1300 and 1300 to 1900: each word starts where the last one ended, and
                // the final one ends with the segment.
                words[i].offsets =
                    Offsets{from + before * span / total, from + (before + weights[i]) * span / total};
                before += weights[i];
            }
        }
    }
    return words;
}

// True for an empty text too, so the caller deals with empty words before asking.
bool is_music_only(std::string_view t) {
    for (char32_t c : text::to_u32(t))
        if (c != U'\u266A' && c != U'\u266B' && c != U'\u266C' && c != U'#') return false;
    return true;
}

// Bracketed sound descriptions ("[Music playing]", "(laughs)", "*sigh*") and music
// symbols, which the engine writes between words.
std::vector<PendingWord> drop_annotations(std::vector<PendingWord> words) {
    std::vector<PendingWord> kept;
    kept.reserve(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string_view t = text::trim(words[i].text);
        if (t.empty()) {
            kept.push_back(std::move(words[i]));
            continue;
        }
        const char first = t.front();
        if (first == '(' || first == '*' || first == '[') {
            const char closer = first == '(' ? ')' : first == '*' ? '*' : ']';
            // The whole annotation is in one word, as in "(laughs)". The length test keeps a lone
            // "*" from serving as both its own opener and closer.
            if (text::char_count(t) > 1 && t.back() == closer) continue;
            std::optional<std::size_t> close_at;
            // An annotation may be split over words: "[Music" and "playing]" are dropped together.
            // The search goes at most six words ahead; without a closer in that reach the opening
            // word is treated like any other, so an unclosed bracket does not swallow the speech
            // after it.
            for (std::size_t j = i + 1; j <= i + 6 && j < words.size(); ++j) {
                const std::string_view u = text::trim(words[j].text);
                if (!u.empty() && u.back() == closer) {
                    close_at = j;
                    break;
                }
            }
            if (close_at) {
                // The loop's own step then moves past the closing word.
                i = *close_at;
                continue;
            }
        }
        if (is_music_only(t)) continue;
        kept.push_back(std::move(words[i]));
    }
    return kept;
}

double millis_to_seconds(std::int64_t ms) { return round_to_millis(static_cast<double>(ms) / 1000.0); }

bool has_alphanumeric(std::string_view t) {
    for (char32_t c : text::to_u32(t))
        if (text::is_alphanumeric(c)) return true;
    return false;
}

std::vector<Word> final_words(const std::vector<PendingWord>& words) {
    std::vector<Word> out;
    out.reserve(words.size());
    // The start of the last word kept, in milliseconds. No later word may start before it.
    std::int64_t cursor = 0;
    for (const PendingWord& pw : words) {
        const std::string_view t = text::trim(pw.text);
        if (t.empty()) continue;
        if (!has_alphanumeric(t)) {
            // Punctuation on its own belongs to the word before it.
            if (!out.empty() && text::char_count(out.back().w) + text::char_count(t) <= kMaxCaptionWordChars) {
                out.back().w += t;
                const std::int64_t m = pw.offsets ? pw.offsets->second : cursor;
                out.back().e = std::max(out.back().e, millis_to_seconds(m));
            }
            continue;
        }
        // Starts never run backwards: after a word starting at 1200, offsets (1000, 1500) become
        // 1200 to 1500, and (1000, 1100) become 1200 to 1200. A word without offsets gets no
        // length and sits at the cursor.
        const std::int64_t start = pw.offsets ? std::max(pw.offsets->first, cursor) : cursor;
        const std::int64_t end = std::max(pw.offsets ? pw.offsets->second : cursor, start);
        // The cursor moves to the start and not the end, so words that overlap keep their own
        // times.
        cursor = start;
        // Cut to the same length that `validate_caption_words` allows.
        out.push_back(Word{std::string(text::take_chars(t, kMaxCaptionWordChars)), millis_to_seconds(start),
                           millis_to_seconds(end)});
    }
    return out;
}

// Signed and unsigned integers are read apart because an unsigned value above INT64_MAX would turn
// negative in the cast. Fractions and other kinds give none.
std::optional<std::int64_t> json_int64(const Json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

}  // namespace

// Used for segments and tokens alike. Half a pair counts as no time at all, so callers need not
// handle a start without an end.
std::optional<Offsets> json_offsets(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto o = value.find("offsets");
    if (o == value.end() || !o->is_object()) return std::nullopt;
    auto from = o->find("from");
    auto to = o->find("to");
    if (from == o->end() || to == o->end()) return std::nullopt;
    auto f = json_int64(*from);
    auto t = json_int64(*to);
    if (!f || !t) return std::nullopt;
    return Offsets{*f, *t};
}

std::string clean_engine_json(std::string_view bytes) {
    // Replacing invalid bytes first means the scan below meets whole characters only, and can copy
    // `len` bytes at a time.
    const std::string in = text::lossy_utf8(bytes);
    std::string out;
    out.reserve(in.size());
    bool in_string = false;
    bool escape = false;
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        // C1 controls (U+0080..U+009F) are the two bytes C2 80..C2 9F.
        const bool c1 = c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) <= 0x9F;
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const bool control = c < 0x20 || c == 0x7F || c1;
        if (in_string) {
            // The character after a backslash is copied unexamined, so an escaped quote does not
            // end the string.
            if (escape) {
                escape = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escape = true;
            } else if (control) {
                out += ' ';
                i += len;
                continue;
            }
            out.append(in, i, len);
            i += len;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += '"';
            ++i;
            continue;
        }
        if (c == '-' || is_ascii_letter(static_cast<char>(c))) {
            std::size_t end = i + 1;
            while (end < in.size() && is_ascii_letter(in[end])) ++end;
            // The run is an optional minus and the letters after it, compared in lower case, so
            // "-NaN" becomes null. Any other run passes one character at a time, which leaves
            // true, false and null as they are.
            const std::string run = text::ascii_lower(std::string_view(in).substr(i, end - i));
            if (run == "nan" || run == "inf" || run == "-nan" || run == "-inf" || run == "infinity" ||
                run == "-infinity") {
                out += "null";
                i = end;
            } else {
                out += static_cast<char>(c);
                ++i;
            }
            continue;
        }
        if (control && c != '\t' && c != '\n' && c != '\r') {
            out += ' ';
            i += len;
            continue;
        }
        out.append(in, i, len);
        i += len;
    }
    return out;
}

Result<EngineResult> parse_engine_result(std::string_view bytes) {
    auto doc = json::parse_json(clean_engine_json(bytes));
    if (!doc.ok()) return Err("The caption engine's result could not be read.");
    const Json& root = *doc;
    if (!root.is_object() || !root.contains("transcription") || !root.at("transcription").is_array())
        return Err("The caption engine's result was not in the expected form.");
    EngineResult result;
    result.language = "und";
    if (auto r = root.find("result"); r != root.end() && r->is_object())
        if (auto l = r->find("language"); l != r->end() && l->is_string() && !l->get_ref<const std::string&>().empty())
            result.language = l->get<std::string>();
    std::vector<PendingWord> words;
    for (const Json& seg : root.at("transcription")) {
        // Entries that are not objects are passed over instead of failing the whole result.
        if (!seg.is_object()) continue;
        auto more = segment_words(seg);
        std::move(more.begin(), more.end(), std::back_inserter(words));
    }
    // No words left is still a success with an empty list, as for a clip without speech.
    result.words = final_words(drop_annotations(std::move(words)));
    return result;
}

}  // namespace vantle::captions
