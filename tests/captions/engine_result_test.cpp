/*
 * Tests how the caption engine's JSON output is turned into timed words. The raw text is first
 * repaired so that it can be parsed, then the tokens or the plain text of each segment become
 * words, with milliseconds turned into seconds. Helpers build segments and unpack the result, so
 * most cases are one line of input and the words expected from it. Language, failure messages and
 * the reading of offsets are checked separately.
 */
#include "captions/engine_result.h"

#include <gtest/gtest.h>

namespace vantle::captions {
namespace {

using json::Json;

// One segment from tokens: {text, from, to} each.
std::string segment_of(const std::vector<std::tuple<std::string, int, int>>& tokens, int from = 0, int to = 0,
                       bool with_offsets = false) {
    Json toks = Json::array();
    for (const auto& [text, f, t] : tokens) toks.push_back(Json{{"text", text}, {"offsets", {{"from", f}, {"to", t}}}});
    // The segment's own text is left empty, so words can only come from the tokens.
    Json seg{{"text", ""}, {"tokens", toks}};
    // from and to have no effect unless with_offsets is set; otherwise only the tokens carry
    // times.
    if (with_offsets) seg["offsets"] = Json{{"from", from}, {"to", to}};
    return seg.dump();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
// the caller gets an empty list and goes on.
std::vector<Word> words_of(const std::string& out_json) {
    auto r = parse_engine_result(out_json);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r->words : std::vector<Word>{};
}

TEST(EngineResultClean, RepairsWhatTheEngineWrites) {
    // Bare nan and -Infinity are not JSON and become null, but the same letters inside a string
    // are text and stay.
    EXPECT_EQ(clean_engine_json(R"({"a":nan,"b":-Infinity,"c":"nan","d":true})"),
              R"({"a":null,"b":null,"c":"nan","d":true})");
    // Each control character becomes one space, inside strings and outside: \x01 and the tab give
    // two spaces.
    EXPECT_EQ(clean_engine_json("{\"t\":\"a\x01\tb\"}\x02"), "{\"t\":\"a  b\"} ");
    EXPECT_EQ(clean_engine_json("\"\\\"\x01\""), "\"\\\" \"");
    // The bytes C2 85 are one control character, U+0085, and give a single space. FF cannot occur
    // in UTF-8 and becomes the replacement character U+FFFD.
    EXPECT_EQ(clean_engine_json("[\"\xC2\x85\", \xff]"), "[\" \", \xEF\xBF\xBD]");
}

TEST(EngineResult, FivePhases) {
    struct Case {
        const char* name;
        std::string json;
        // In seconds, while the offsets in the JSON are milliseconds: 450 becomes 0.45.
        std::vector<Word> words;
    };
    // A leading space in a token starts a new word: " Hel", "lo" and "," join to "Hello," from 0
    // to 450 ms, while " ." joins "world" in spite of its space. Without tokens, the segment's
    // time is shared by length: "ab" has 2 of 6 letters, so it gets 333 of the 1000 ms and ends at
    // 1.333.
    const std::vector<Case> cases = {
        {"sub-word tokens and punctuation",
         R"({"transcription":[)" +
             segment_of({{" Hel", 0, 200}, {"lo", 200, 400}, {",", 400, 450}, {" world", 500, 900}, {" .", 900, 1000}}) +
             "]}",
         {{"Hello,", 0, 0.45}, {"world.", 0.5, 1.0}}},
        {"special tokens do not break a word",
         R"({"transcription":[)" + segment_of({{"[_BEG_]", 0, 0}, {" Hel", 0, 200}, {"<|endoftext|>", 0, 0}, {"lo", 200, 400}}) +
             "]}",
         {{"Hello", 0, 0.4}}},
        {"text shared by length",
         R"({"transcription":[{"offsets":{"from":1000,"to":2000},"text":" ab  cdef "}]})",
         {{"ab", 1.0, 1.333}, {"cdef", 1.333, 2.0}}},
        {"annotations dropped",
         R"({"transcription":[{"text":"[Music playing] hi (laughs) ♪♪ *sigh* ( yes"}]})",
         // A lone "(" stays as a word, then joins the word before it as punctuation.
         {{"hi(", 0, 0}, {"yes", 0, 0}}},
        {"long words cut",
         R"({"transcription":[{"text":")" + std::string(50, 'x') + R"("}]})",
         {{std::string(40, 'x'), 0, 0}}},
        {"fraction offsets are absent; one word takes the segment's",
         R"({"transcription":[{"offsets":{"from":100,"to":900},"tokens":[{"text":" a","offsets":{"from":1000.5,"to":2000}}]}]})",
         {{"a", 0.1, 0.9}}},
        {"starts never go back",
         R"({"transcription":[)" + segment_of({{" one", 1000, 1500}, {" two", 500, 800}}) + "]}",
         {{"one", 1.0, 1.5}, {"two", 1.0, 1.0}}},
        {"odd entries skipped", R"({"transcription":[1,{"tokens":[2,{"text":3},{"text":" ok"}]}]})", {{"ok", 0, 0}}},
        {"nan and raw controls", "{\"transcription\":[{\"offsets\":{\"from\":nan,\"to\":1},\"text\":\"a\x01" "b\"}]}",
         {{"a", 0, 0}, {"b", 0, 0}}},
    };
    // Where starts would go back, " two" at 500 to 800 ms follows a word that starts at 1000, so
    // both its times are raised to 1.0. In the last case the control character has become a space,
    // which splits "a" and "b", and the offset nan leaves both words at 0.
    for (const auto& c : cases) EXPECT_EQ(words_of(c.json), c.words) << c.name;
}

TEST(EngineResult, LanguageAndFailures) {
    auto en = parse_engine_result(R"({"result":{"language":"en"},"transcription":[]})");
    ASSERT_TRUE(en.ok());
    EXPECT_EQ(en->language, "en");
    EXPECT_TRUE(en->words.empty());
    // A missing language and an empty one both give "und".
    EXPECT_EQ(parse_engine_result(R"({"transcription":[]})")->language, "und");
    EXPECT_EQ(parse_engine_result(R"({"result":{"language":""},"transcription":[]})")->language, "und");
    // These are valid JSON of the wrong shape, which has a different message from text that cannot
    // be parsed at all, as below.
    for (const char* form : {"[]", R"({"x":1})", R"({"transcription":{}})"}) {
        auto r = parse_engine_result(form);
        ASSERT_FALSE(r.ok()) << form;
        EXPECT_EQ(r.error(), "The caption engine's result was not in the expected form.");
    }
    auto broken = parse_engine_result("{\"transcription\":[");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), "The caption engine's result could not be read.");
}

TEST(EngineResult, OffsetsMustBeSigned64BitIntegers) {
    EXPECT_EQ(json_offsets(Json::parse(R"({"offsets":{"from":-5,"to":7}})")), std::make_pair(std::int64_t{-5}, std::int64_t{7}));
    // 1e3 is a whole number, but its notation makes it a floating-point value in JSON parsing, so
    // it is refused.
    EXPECT_FALSE(json_offsets(Json::parse(R"({"offsets":{"from":1e3,"to":7}})")));
    // This is 2^63, one more than the largest signed 64-bit value.
    EXPECT_FALSE(json_offsets(Json::parse(R"({"offsets":{"from":9223372036854775808,"to":7}})")));
    EXPECT_FALSE(json_offsets(Json::parse(R"({"offsets":{"from":1}})")));
    EXPECT_FALSE(json_offsets(Json::parse("[1]")));
}

}  // namespace
}  // namespace vantle::captions
