// Reading the caption engine's `out.json` (whisper.cpp's full JSON output with word
// segments and tokens) into caption words.
//
// The engine's file is not always strict JSON (bare nan or inf numbers, raw control
// characters in strings), its tokens are pieces of words, and its text carries
// non-speech annotations ("[Music]", "(laughs)", "♪"). The reading repairs the text,
// joins the pieces, times every word, drops the annotations, attaches stray
// punctuation to the word before it and cuts over-long words. Pure: no file, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "captions/document.h"
#include "json/writer.h"
#include "util/result.h"

namespace vantle::captions {

struct EngineResult {
    std::string language;  // "und" when the engine named none
    std::vector<Word> words;
};

// The bytes of `out.json` to the language and words; "The caption engine's result
// could not be read." (not JSON even after repair) or "The caption engine's result
// was not in the expected form." (no object with a `transcription` array).
Result<EngineResult> parse_engine_result(std::string_view bytes);

// The (`from`, `to`) milliseconds of a value's `offsets` member, when both are JSON
// integers within the signed 64-bit range.
std::optional<std::pair<std::int64_t, std::int64_t>> json_offsets(const json::Json& value);

// The repair of the text alone: invalid UTF-8 replaced, bare nan/inf outside strings
// written as null, control characters made blanks (outside strings tab, line feed and
// carriage return stay).
std::string clean_engine_json(std::string_view bytes);

}  // namespace vantle::captions
