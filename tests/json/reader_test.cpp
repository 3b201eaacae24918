/*
 * Pins the JSON reader down to the exact wording and position of its messages, for syntax, depth,
 * numbers, strings, records, lists and enums. A ten-field record with nested games is described by
 * two specs and filled by read_mini and read_game through JsonIn, so the same functions read text,
 * where errors carry a line and column, and parsed values, where they do not. Tables pair an input
 * with its message, and several run through both routes. The order of a spec is shared by the
 * index switch, the array form and the expected lists of missing fields, so these must change
 * together.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace vantle::json {
namespace {

// ---------------------------------------------------------------------------------
// A small settings-like record, read once against JsonIn for text and values.

const std::vector<std::string_view> kQualityWords = {"auto", "low", "medium", "high", "ultra", "custom"};

struct Game {
    std::string name;
    std::vector<std::string> executables;
};

// The target record. Several defaults differ from zero, so a field that was never written can be
// told from one read as 0. `missing` is not a JSON field: it logs the indexes that on_missing
// reports, in the order of the calls.
struct Mini {
    std::uint32_t version = 7;  // a missing version must come back through on_missing
    std::string hotkey;
    std::uint32_t sound_volume = 100;
    std::int32_t gate_db = -60;
    std::uint32_t buffer_seconds = 0;
    float anchor_x = 0.5f;
    // Holds an index into kQualityWords, not the word: "auto" is 0 and "high" is 3.
    std::size_t quality = 0;
    std::optional<std::uint32_t> max_height;
    std::uint32_t fps = 0;
    std::vector<Game> games;
    std::vector<std::size_t> missing;
};

// The flag says whether a field is required. The place in the list is both the index handed to the
// field callback and the position in the array form, so ["g", ["a.exe"]] reads as name, then
// executables.
const RecordSpec kGameSpec{"CustomGame", {{"name", true}, {"executables", true}}};

// Indexes 1, 4, 6 and 8 are required: hotkey, buffer_seconds, quality and fps. The other six may
// be absent and then go to on_missing. The spec's name and its count of ten appear in messages
// such as "expected struct Settings with 10 elements".
const RecordSpec kMiniSpec{"Settings",
                           {{"settings_version", false},
                            {"hotkey", true},
                            {"sound_volume", false},
                            {"microphone_gate_db", false},
                            {"buffer_seconds", true},
                            {"watermark_anchor_x", false},
                            {"quality", true},
                            {"max_resolution_height", false},
                            {"fps", true},
                            {"custom_games", false}}};

// Reads a game in either form, object or array, because read_record picks the form and calls back
// with a field index. Both fields are required, so there is nothing for an on_missing callback to
// do and nullptr is passed.
Result<Game> read_game(JsonIn& in) {
    Game g;
    VANTLE_TRY(read_record(
        in, kGameSpec,
        [&g](std::size_t i, JsonIn& in) -> Status {
            if (i == 0) {
                VANTLE_ASSIGN_OR_RETURN(g.name, read_string(in));
            } else {
                VANTLE_ASSIGN_OR_RETURN(g.executables, read_string_list(in));
            }
            return Ok();
        },
        nullptr));
    return g;
}

// Connects kMiniSpec to Mini with two callbacks: `field` reads the value for an index, and
// `missing` deals with an optional field that did not appear. A failed read leaves through the
// macros, so a caller gets either a whole record or an error.
Result<Mini> read_mini(JsonIn& in) {
    Mini m;
    auto field = [&m](std::size_t i, JsonIn& in) -> Status {
        switch (i) {
            case 0: {
                VANTLE_ASSIGN_OR_RETURN(m.version, read_u32(in));
                break;
            }
            case 1: {
                VANTLE_ASSIGN_OR_RETURN(m.hotkey, read_string(in));
                break;
            }
            case 2: {
                VANTLE_ASSIGN_OR_RETURN(m.sound_volume, read_u32(in));
                break;
            }
            case 3: {
                VANTLE_ASSIGN_OR_RETURN(m.gate_db, read_i32(in));
                break;
            }
            case 4: {
                VANTLE_ASSIGN_OR_RETURN(m.buffer_seconds, read_u32(in));
                break;
            }
            case 5: {
                VANTLE_ASSIGN_OR_RETURN(m.anchor_x, read_f32(in));
                break;
            }
            case 6: {
                VANTLE_ASSIGN_OR_RETURN(m.quality, read_enum(in, kQualityWords));
                break;
            }
            case 7: {
                // A null gives an empty optional; anything else must pass read_u32.
                VANTLE_ASSIGN_OR_RETURN(m.max_height, read_optional<std::uint32_t>(in, read_u32));
                break;
            }
            case 8: {
                VANTLE_ASSIGN_OR_RETURN(m.fps, read_u32(in));
                break;
            }
            // Stands for index 9, custom_games. A field appended to kMiniSpec would also land here
            // unless it gets a case of its own.
            default: {
                VANTLE_TRY(in.begin_array("a sequence"));
                for (;;) {
                    // Has to be called before each element. When it answers false the array's
                    // closing bracket has been dealt with, so this loop needs no end_array.
                    VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
                    if (!more) break;
                    VANTLE_ASSIGN_OR_RETURN(Game g, read_game(in));
                    m.games.push_back(std::move(g));
                }
            }
        }
        return Ok();
    };
    auto missing = [&m](std::size_t i) {
        m.missing.push_back(i);
        // Replaces the starting 7 with 0, so a test that sees 7 knows the callback did not run for
        // settings_version.
        if (i == 0) m.version = 0;
    };
    VANTLE_TRY(read_record(in, kMiniSpec, field, missing));
    return m;
}

// Reading a pair of numbers, the way a "list of pairs" argument is read.
Result<std::vector<std::pair<double, double>>> read_pairs(JsonIn& in) {
    // The argument is the wording used after "expected" if something else is found, as in "invalid
    // type: map, expected a sequence".
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<std::pair<double, double>> out;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        if (!more) return out;
        VANTLE_TRY(in.begin_array("a tuple of size 2"));
        double v[2];
        for (int k = 0; k < 2; ++k) {
            VANTLE_ASSIGN_OR_RETURN(bool has, in.next_element());
            // `k` is the number of elements already read, so [[1]] fails at k = 1 with "invalid
            // length 1".
            if (!has) return in.error("invalid length " + std::to_string(k) + ", expected a tuple of size 2");
            VANTLE_ASSIGN_OR_RETURN(v[k], read_f64(in));
        }
        // The loop stops after two elements without asking for a third, so the array must be
        // closed here. This is also where [[1,2,3]] is refused.
        VANTLE_TRY(in.end_array());
        out.emplace_back(v[0], v[1]);
    }
}

std::string text_error(std::string_view text) {
    // Success comes back as "<ok>", so an input that is wrongly accepted shows up as a plain
    // mismatch in the comparison.
    auto r = from_text<Mini>(text, read_mini);
    return r.ok() ? "<ok>" : r.error();
}

// Cuts at the last " at line ". A message without a position is returned whole, because rfind then
// gives npos and substr takes everything.
std::string strip_position(const std::string& m) { return m.substr(0, m.rfind(" at line ")); }

// "<one of the messages> at line L column C".
bool is_positioned(const std::string& m, const std::vector<std::string>& messages) {
    for (const auto& msg : messages) {
        const std::string head = msg + " at line ";
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test.
        if (m.rfind(head, 0) != 0) continue;
        const std::string rest = m.substr(head.size());
        // For a rest of "3 column 12", `col` is 1, which must also be the first non-digit. The
        // column's digits start 8 characters further on, at 9, and must run to the end with at
        // least one present.
        const auto col = rest.find(" column ");
        return col != std::string::npos && col > 0 &&
               rest.find_first_not_of("0123456789") == col &&
               rest.size() > col + 8 && rest.find_first_not_of("0123456789", col + 8) == std::string::npos;
    }
    return false;
}

// The four required members without braces, so a case can put other members before or after them.
// With braces added the text is 61 bytes long, which the columns expected further down depend on.
const std::string kRequired = R"("hotkey":"F8","buffer_seconds":60,"quality":"high","fps":60)";

// ---------------------------------------------------------------------------------

TEST(JsonReaderSyntax, MessagesAndPositions) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Some rows are easy to misread. After a comma, the end of the input is reported as a missing
    // value even in an object, where a key is due. Invalid UTF-8 is reported at the closing quote,
    // not at the bad byte: the string with 0xFF in column 3 fails at column 4.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]\n\n x", "trailing characters at line 3 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"[,1]", "expected value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"a")", "EOF while parsing an object at line 1 column 4"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nulL", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1.5e400]", "number out of range at line 1 column 9"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {R"("\x")", "invalid escape at line 1 column 3"},
        {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
        {R"("\u12zz")", "invalid escape at line 1 column 6"},
        {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
        {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
        {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        // Bytes are read, not text: invalid UTF-8 inside a string (value or key) is refused.
        {"\"a\xff\"", "invalid unicode code point at line 1 column 4"},
        {"{\"\xc3\x28\":1}", "invalid unicode code point at line 1 column 5"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        // A key repeated within one object, at any level, after the key.
        {R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
        {R"({"o":{"k":1, "k" :2}})", "duplicate field `k` at line 1 column 17"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        // Must stop the test here, because the next line reads an error that exists only on
        // failure.
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.message) << c.text;
    }
}

TEST(JsonReaderSyntax, ParsesValues) {
    auto r = parse_json(" {\"b\": [1, -2, 2.5, true, null, \"x\"], \"a\": {}} \n");
    ASSERT_TRUE(r.ok()) << r.error();
    // The dump lists "a" before "b" although the text has them the other way round, so objects do
    // not keep the order of the input.
    EXPECT_EQ(dump(*r), R"({"a":{},"b":[1,-2,2.5,true,null,"x"]})");
    // The number kinds matter to the typed readers: 1 is stored as unsigned, -2 as a signed
    // integer and 2.5 as a float.
    EXPECT_TRUE((*r)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*r)["b"][1].is_number_integer());
    EXPECT_TRUE((*r)["b"][2].is_number_float());
    // The same keys in different objects are fine.
    EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2,"b":{"a":3}}])").ok());
}

TEST(JsonReaderSyntax, DepthLimitCountsTheOutermostLevel) {
    auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    auto objects = [](int n) {
        // Repeats the five bytes {"a": for each level, then closes them all around a single 1.
        std::string s;
        for (int i = 0; i < n; ++i) s += "{\"a\":";
        s += "1";
        return s + std::string(n, '}');
    };
    // Both limits are passed explicitly. For each, a document of exactly that depth passes and one
    // level more fails, so an off-by-one error shows in either direction.
    for (int limit : {127, 128}) {
        EXPECT_TRUE(parse_json(arrays(limit), limit).ok()) << limit;
        EXPECT_TRUE(parse_json(objects(limit), limit).ok()) << limit;
        // The bracket that would open level limit+1 is refused where it stands.
        EXPECT_EQ(parse_json(arrays(limit + 1), limit).error(),
                  "recursion limit exceeded at line 1 column " + std::to_string(limit + 1));
        // Each level takes five bytes, so the brace that goes too deep stands at 5 * limit + 1,
        // which is column 636 for a limit of 127.
        EXPECT_EQ(parse_json(objects(limit + 1), limit).error(),
                  "recursion limit exceeded at line 1 column " + std::to_string(5 * limit + 1));
    }
    EXPECT_TRUE(parse_json(arrays(kDefaultMaxDepth)).ok());
    EXPECT_FALSE(parse_json(arrays(kDefaultMaxDepth + 1)).ok());
    // The enum object form counts as a level too.
    const std::string deep_enum = std::string(126, '[') + R"({"low":null})" + std::string(126, ']');
    // 126 arrays and the enum's object make 127 levels, exactly the limit given here.
    auto in = text_reader(deep_enum, 127);
    for (int i = 0; i < 126; ++i) {
        ASSERT_TRUE(in->begin_array("a sequence").ok());
        // Steps onto the next element. The bracket inside may be opened only after this has
        // answered true.
        ASSERT_TRUE(*in->next_element());
    }
    // "low" is index 1. The fallback 99 lies outside the six words, so an error cannot pass for a
    // valid answer.
    EXPECT_EQ(read_enum(*in, kQualityWords).value_or(99), 1u);
    // One more bracket makes the enum's object level 128. Its brace follows 127 brackets, hence
    // column 128 in the expected message.
    const std::string deeper = "[" + deep_enum + "]";
    auto in2 = text_reader(deeper, 127);
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(in2->begin_array("a sequence").ok());
        ASSERT_TRUE(*in2->next_element());
    }
    EXPECT_EQ(read_enum(*in2, kQualityWords).error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReaderSyntax, TruncationAtEveryOffsetIsAnEofError) {
    // Mixes the constructs where a cut may fall: escapes, a surrogate pair, signed and exponent
    // numbers, literals, both record forms, the enum's object form and an unknown member with
    // nested content.
    const std::string doc = "{\n \"hotkey\": \"F\\u00e9\\ud83d\\ude00\\n\", \"buffer_seconds\": 60,\n"
                            " \"quality\": {\"medium\": null}, \"fps\": 60, \"watermark_anchor_x\": -1.5e-3,\n"
                            " \"custom_games\": [[\"g\", [\"a.exe\"]], {\"name\": \"h\", \"executables\": []}],\n"
                            " \"unknown\": {\"x\": [true, false, null, 12.5e+1, \"s\\\"\"]}, \"max_resolution_height\": null\n}";
    // The whole document has to pass both readers first; otherwise the failures of its cut forms
    // would prove nothing.
    ASSERT_TRUE(parse_json(doc).ok());
    auto typed = from_text<Mini>(doc, read_mini);
    ASSERT_TRUE(typed.ok()) << typed.error();
    EXPECT_EQ(typed->hotkey, "F\xc3\xa9\xf0\x9f\x98\x80\n");
    const std::vector<std::string> eof = {"EOF while parsing a value", "EOF while parsing a list",
                                          "EOF while parsing an object", "EOF while parsing a string"};
    // Skipping an unknown member's value treats a number cut after "." or "e" as invalid.
    std::vector<std::string> eof_or_number = eof;
    eof_or_number.push_back("invalid number");
    // Runs from the empty text to the document without its final brace. The closing brace is the
    // last byte, so no shorter piece is complete.
    for (std::size_t n = 0; n < doc.size(); ++n) {
        const std::string cut = doc.substr(0, n);
        auto v = parse_json(cut);
        ASSERT_FALSE(v.ok()) << n;
        EXPECT_TRUE(is_positioned(v.error(), eof)) << n << ": " << v.error();
        // Repeats the cut through the record reader, which takes known fields apart itself and
        // skips unknown ones.
        auto t = from_text<Mini>(cut, read_mini);
        ASSERT_FALSE(t.ok()) << n;
        EXPECT_TRUE(is_positioned(t.error(), eof_or_number)) << n << ": " << t.error();
    }
}

TEST(JsonReaderNumbers, KindsAndRanges) {
    auto one = [](std::string_view text) { return parse_json(text); };
    // 2^64 - 1 is the largest value kept as an unsigned integer. One more, 2^64, is not an error
    // but becomes a float.
    EXPECT_EQ(one("18446744073709551615")->get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_TRUE(one("18446744073709551615")->is_number_unsigned());
    EXPECT_TRUE(one("18446744073709551616")->is_number_float());
    EXPECT_EQ(one("18446744073709551616")->get<double>(), 18446744073709551616.0);
    // The smallest signed 64-bit value is kept as an integer, and one below it becomes a float.
    EXPECT_EQ(one("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(one("-9223372036854775809")->is_number_float());
    // -0 is a float, so its sign survives.
    EXPECT_TRUE(one("-0")->is_number_float());
    EXPECT_TRUE(std::signbit(one("-0")->get<double>()));
    // A number too small for a double quietly becomes 0, while one too large, such as 1e400, is an
    // error.
    EXPECT_EQ(one("1e-400")->get<double>(), 0.0);
    // With zero digits the huge exponent does not matter. The same exponent after a 1 is out of
    // range in the syntax table.
    EXPECT_EQ(one("0e99999999999")->get<double>(), 0.0);
    EXPECT_EQ(one("0.1")->get<double>(), 0.1);
    EXPECT_EQ(one("2.2250738585072014e-308")->get<double>(), 2.2250738585072014e-308);

    struct Case {
        std::string text;
        std::string message;
    };
    // The wording follows the stored kind: a float where an integer is due is an "invalid type",
    // while an integer outside the range is an "invalid value". So -1 and -0 fail differently, as
    // -0 is held as a float.
    const std::vector<Case> u64 = {
        {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
        {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
    };
    for (const auto& c : u64) EXPECT_EQ(from_text<std::uint64_t>(c.text, read_u64).error(), c.message);
    EXPECT_EQ(from_text<std::uint32_t>("4294967296", read_u32).error(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
    EXPECT_EQ(*from_text<std::uint32_t>("4294967295", read_u32), 4294967295u);
    EXPECT_EQ(*from_text<std::int32_t>("-2147483648", read_i32), INT32_MIN);
    EXPECT_EQ(from_text<std::int32_t>("-2147483649", read_i32).error(),
              "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
    // 2^63 fits the unsigned kind, so it parses, but it is one above the largest i64.
    EXPECT_EQ(from_text<std::int64_t>("9223372036854775808", read_i64).error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
    EXPECT_EQ(*from_text<double>("-3", read_f64), -3.0);
    EXPECT_EQ(from_text<double>("true", read_f64).error(),
              "invalid type: boolean `true`, expected f64 at line 1 column 4");
    // Integers go to the nearest float directly (no double rounding on the way).
    const std::uint64_t big = (1ull << 60) + (1ull << 36) + 1;
    // Floats near 2^60 lie 2^37 apart, so 2^60 + 2^36 is exactly halfway, and the extra 1 makes
    // rounding up correct. Going through a double, whose steps there are 2^8, would lose that 1,
    // and the tie would then fall to 2^60.
    EXPECT_EQ(*from_text<float>(std::to_string(big), read_f32), static_cast<float>((1ull << 60) + (1ull << 37)));
    EXPECT_EQ(*from_text<float>("0.9", read_f32), 0.9f);
    // 1e39 is a valid double but above the largest float, about 3.4e38, so the range check belongs
    // to read_f32 and not to the parser. Read from a value, the same error has no position.
    EXPECT_EQ(from_text<float>("1e39", read_f32).error(), "number out of range at line 1 column 4");
    EXPECT_EQ(from_value<float>(Json(1e39), read_f32).error(), "number out of range");
}

TEST(JsonReaderNumbers, DescriptionsWriteFloatsAsJsonWritersDo) {
    // The ".0" is kept, so that a message about a float 60.0 cannot be mistaken for one about the
    // integer 60.
    EXPECT_EQ(describe(Json(60.0)), "floating point `60.0`");
    EXPECT_EQ(describe(Json(-5)), "integer `-5`");
    // The quote and the line break are escaped, but the two bytes of the accented letter are
    // written as they are.
    EXPECT_EQ(describe(Json("a\"b\n\xc3\xa9")), "string \"a\\\"b\\n\xc3\xa9\"");
    EXPECT_EQ(describe(Json::array()), "sequence");
    EXPECT_EQ(describe(Json::object()), "map");
    EXPECT_EQ(describe(Json()), "null");
}

TEST(JsonReaderStrings, EscapesAndSurrogatePairs) {
    // The raw literals hand the backslash escapes to the reader unchanged. The ordinary literal
    // between them supplies real UTF-8 bytes, so the last element tests text that needs no
    // decoding.
    auto r = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC", "\ud83d\ude00", "caf)" "\xc3\xa9" R"("])");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0], "\"\\/\b\f\n\r\t");
    EXPECT_EQ((*r)[1], "\xc3\xa9\xe2\x82\xac");
    // The pair combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes four bytes in
    // UTF-8.
    EXPECT_EQ((*r)[2], "\xf0\x9f\x98\x80");
    EXPECT_EQ((*r)[3], "caf\xc3\xa9");
    // The found string in a message is written as JSON writes it.
    EXPECT_EQ(from_text<std::uint32_t>(R"("a\"b\n")", read_u32).error(),
              "invalid type: string \"a\\\"b\\n\", expected u32 at line 1 column 8");
}

// The settings examples, read from text and (where the text parses) from the value.
TEST(JsonReaderRecords, MessagesFromTextAndValue) {
    // A row gives the text and the message expected from it. The last two members describe the
    // second route, where the text is first parsed and the record is then read from the value.
    struct Case {
        std::string text;
        std::string message;                       // from text
        std::optional<std::string> value_message = {};  // none: the text's without position
        bool value = true;                         // false: the text does not parse to a value
    };
    const std::string full = "{" + kRequired + "}";
    // Positions follow the reading. A wrong scalar is reported at its last byte, so {"fps":60.0}
    // fails at column 11, but a wrong array or object before its bracket, so {"fps":[60]} fails at
    // column 7. A short array names the first required index it lacks: [0,"F8"] passes over the
    // optional 2 and 3 and fails with length 4, and [] fails with length 1.
    const std::vector<Case> cases = {
        {"{}", "missing field `hotkey` at line 1 column 2"},
        {R"({"hotkey":"F8","buffer_seconds":60,"quality":"high"})", "missing field `fps` at line 1 column 52"},
        {R"({"fps":60,"fps":60})", "duplicate field `fps` at line 1 column 15", {}, false},
        {R"({"fps":60 , "fps" : 60})", "duplicate field `fps` at line 1 column 18", {}, false},
        {R"({"quality":"Medium"})",
         "unknown variant `Medium`, expected one of `auto`, `low`, `medium`, `high`, `ultra`, `custom` at line 1 "
         "column 19"},
        {R"({"quality":5})", "expected value at line 1 column 12", "invalid type: integer `5`, expected string or map"},
        {R"({"quality":{"medium":null,"x":null}})", "expected value at line 1 column 25",
         "invalid value: map, expected map with a single key"},
        {R"({"quality":{}})", "expected value at line 1 column 13", "invalid value: map, expected map with a single key"},
        {R"({"quality":{"medium":1}})", "invalid type: integer `1`, expected unit at line 1 column 22"},
        {R"({"quality":{"medium"}})", "expected `:` at line 1 column 21", {}, false},
        {R"({"sound_volume":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
        {R"({"hotkey":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"fps":"60"})", "invalid type: string \"60\", expected u32 at line 1 column 11"},
        {R"({"fps":60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 11"},
        {R"({"fps":1e20})", "invalid type: floating point `1e20`, expected u32 at line 1 column 11"},
        {R"({"fps":[60]})", "invalid type: sequence, expected u32 at line 1 column 7"},
        {R"({"microphone_gate_db":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
        {R"([0,"F8"])", "invalid length 4, expected struct Settings with 10 elements at line 1 column 8"},
        {"[]", "invalid length 1, expected struct Settings with 10 elements at line 1 column 2"},
        {R"([0,"F8",100,-60,60,0.5,"high",null,60,[],1])", "trailing characters at line 1 column 42",
         "invalid length 11, expected fewer elements in array"},
        {R"([0,"F8",100,-60,60,0.5,"high",null,60,[],])", "trailing comma at line 1 column 42", {}, false},
        {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
        {R"({"custom_games":{}})", "invalid type: map, expected a sequence at line 1 column 16"},
        {R"({"custom_games":[{"name":"a"}]})", "missing field `executables` at line 1 column 29"},
        {R"({"custom_games":[["a"]]})",
         "invalid length 1, expected struct CustomGame with 2 elements at line 1 column 22"},
        {R"({"custom_games":[["a",[],3]]})", "trailing characters at line 1 column 26",
         "invalid length 3, expected fewer elements in array"},
        {R"({"custom_games":[{"name":"a","executables":[1]}]})",
         "invalid type: integer `1`, expected a string at line 1 column 45"},
        {full + " x", "trailing characters at line 1 column 63", {}, false},
        {"{\n  \"hotkey\": \"F8\",\n  \"fps\": \"x\"\n}", "invalid type: string \"x\", expected u32 at line 3 column 12"},
        // An unknown member's value is skipped, but must be well-formed.
        {"{" + kRequired + R"(,"zz":[1,})", "expected value at line 1 column 70", {}, false},
        {"{" + kRequired + R"(,"zz":{"a" 1}})", "expected `:` at line 1 column 72", {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_error(c.text), c.message) << c.text;
        // These texts break a syntax or duplicate-key rule, so there is no value to try.
        if (!c.value) continue;
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        auto r = from_value<Mini>(*v, read_mini);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.value_message.value_or(strip_position(c.message))) << c.text;
    }
}

TEST(JsonReaderRecords, ReadsBothFormsWithDefaults) {
    // Only the required fields: every other field is left to on_missing, in order.
    auto only = from_text<Mini>("{" + kRequired + "}", read_mini);
    ASSERT_TRUE(only.ok()) << only.error();
    // Mini starts with 7, so the 0 shows that on_missing ran for index 0.
    EXPECT_EQ(only->version, 0u);
    // The required indexes 1, 4, 6 and 8 are not listed, since the text supplies them.
    EXPECT_EQ(only->missing, (std::vector<std::size_t>{0, 2, 3, 5, 7, 9}));
    EXPECT_EQ(only->quality, 3u);

    // Unknown keys (a field's key in another case included) are skipped with their
    // value; the enum's object form reads; -45 and the integer 1 read.
    const std::string text =
        R"({"Hotkey":{"a":[1,{"b":"c"}]},"hotkey":"F8","buffer_seconds":60,"quality":{"medium":null},)"
        R"("fps":60,"microphone_gate_db":-45,"watermark_anchor_x":1,"max_resolution_height":null,)"
        R"("custom_games":[["g",["g.exe"]],{"executables":[],"name":"h","x":0}]})";
    auto m = from_text<Mini>(text, read_mini);
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->hotkey, "F8");
    EXPECT_EQ(m->quality, 2u);
    EXPECT_EQ(m->gate_db, -45);
    EXPECT_EQ(m->anchor_x, 1.0f);
    EXPECT_FALSE(m->max_height.has_value());
    ASSERT_EQ(m->games.size(), 2u);
    // The first game uses the array form. The second is an object with its keys in reverse order
    // and an unknown key "x" that is skipped.
    EXPECT_EQ(m->games[0].executables, std::vector<std::string>{"g.exe"});
    EXPECT_EQ(m->games[1].name, "h");
    // Only settings_version and sound_volume are absent. max_resolution_height is given as null,
    // which counts as present, so index 7 is not listed.
    EXPECT_EQ(m->missing, (std::vector<std::size_t>{0, 2}));

    // A skipped value may nest without limit (it is skipped without recursion).
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_TRUE(from_text<Mini>(R"({"c":)" + deep + "," + kRequired + "}", read_mini).ok());

    // The array form; after a short array the optional fields up to the end default.
    auto arr = from_text<Mini>(R"([3,"F9",50,-10,30,0.25,"low",1080,120])", read_mini);
    ASSERT_TRUE(arr.ok()) << arr.error();
    EXPECT_EQ(arr->version, 3u);
    EXPECT_EQ(arr->max_height, std::optional<std::uint32_t>(1080));
    EXPECT_EQ(arr->fps, 120u);
    // Nine elements fill indexes 0 to 8. The required fields are among them, so only the optional
    // index 9 is left to on_missing.
    EXPECT_EQ(arr->missing, std::vector<std::size_t>{9});

    // The value reader gives the same record.
    auto v = parse_json(text);
    ASSERT_TRUE(v.ok());
    auto mv = from_value<Mini>(*v, read_mini);
    ASSERT_TRUE(mv.ok()) << mv.error();
    EXPECT_EQ(mv->quality, 2u);
    EXPECT_EQ(mv->games.size(), 2u);
    // The list has the same order by both routes, as it follows the spec and not the order of the
    // members.
    EXPECT_EQ(mv->missing, m->missing);
}

TEST(JsonReaderRecords, DenyUnknownAndNameLists) {
    // Runs read_record with a callback that skips the value of each field, so the result depends
    // only on the keys, the spec and the syntax.
    auto read = [](const RecordSpec& spec, std::string_view text) {
        auto in = text_reader(text);
        Status st = read_record(
            *in, spec, [](std::size_t, JsonIn& in) { return in.ignore_value(); }, nullptr);
        return st.ok() ? std::string("<ok>") : st.error();
    };
    // The last flag makes an unknown key an error. kMiniSpec leaves it out, and there such keys
    // are skipped.
    const RecordSpec two{"Two", {{"name", true}, {"executables", false}}, true};
    const RecordSpec three{"Three", {{"a", false}, {"b", false}, {"c", false}}, true};
    const RecordSpec one{"One", {{"a", false}}, true};
    // The position is that of the last byte before the colon: "x" ends at column 14 and the space
    // after it makes 15. The list of names reads "`a`" for one, "`a` or `b`" for two and "one of"
    // for three.
    EXPECT_EQ(read(two, R"({"name":1, "x" :2})"), "unknown field `x`, expected `name` or `executables` at line 1 column 15");
    EXPECT_EQ(read(three, R"({"x":2})"), "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 4");
    EXPECT_EQ(read(one, R"({"x":2})"), "unknown field `x`, expected `a` at line 1 column 4");
    // The array form has no keys, so the flag has no effect on it. An element too many is still
    // refused, as the next check shows.
    EXPECT_EQ(read(one, R"([1])"), "<ok>");
    EXPECT_EQ(read(one, R"([1,2])"), "trailing characters at line 1 column 4");
    EXPECT_EQ(from_text<std::size_t>(R"("z")",
                                     [](JsonIn& in) { return read_enum(in, {"a", "b"}); })
                  .error(),
              "unknown variant `z`, expected `a` or `b` at line 1 column 3");
}

TEST(JsonReaderLists, PairsAndStringLists) {
    using Pairs = std::vector<std::pair<double, double>>;
    auto pairs = from_text<Pairs>("[[1,2],[3.5,-4]]", read_pairs);
    ASSERT_TRUE(pairs.ok()) << pairs.error();
    // Integers and floats may be mixed in a pair, because read_f64 takes both.
    EXPECT_EQ(*pairs, (Pairs{{1, 2}, {3.5, -4}}));
    struct Case {
        std::string text;
        std::string message;
        std::string value_message;
    };
    // The column shows how much was read before the refusal. The object {} is refused before its
    // brace is taken, hence column 0, while the 5 in [5] is read first and fails at its own column
    // 2. A third element is called trailing characters in text but gets a length message from a
    // value.
    const std::vector<Case> cases = {
        {"[[1]]", "invalid length 1, expected a tuple of size 2 at line 1 column 4",
         "invalid length 1, expected a tuple of size 2"},
        {"[[1,2,3]]", "trailing characters at line 1 column 7", "invalid length 3, expected fewer elements in array"},
        {R"([[1,"x"]])", "invalid type: string \"x\", expected f64 at line 1 column 7",
         "invalid type: string \"x\", expected f64"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0", "invalid type: map, expected a sequence"},
        {"[5]", "invalid type: integer `5`, expected a tuple of size 2 at line 1 column 2",
         "invalid type: integer `5`, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_text<Pairs>(c.text, read_pairs).error(), c.message) << c.text;
        // The parse result is used without a check, so a row added to this table must be valid
        // JSON.
        EXPECT_EQ(from_value<Pairs>(*parse_json(c.text), read_pairs).error(), c.value_message) << c.text;
    }
    auto names = from_value<std::vector<std::string>>(Json{"a", "b"}, read_string_list);
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
    // A null in the list is an error; it is neither skipped nor read as an empty string.
    EXPECT_EQ(from_value<std::vector<std::string>>(Json{"a", nullptr}, read_string_list).error(),
              "invalid type: null, expected a string");
    EXPECT_EQ(from_value<std::vector<std::string>>(Json::object(), read_string_list).error(),
              "invalid type: map, expected a sequence");
    // The null is caught before read_string is tried, which would refuse it as in the list check
    // above.
    EXPECT_EQ(from_value<std::optional<std::string>>(Json(), [](JsonIn& in) {
                  return read_optional<std::string>(in, read_string);
              }).value(),
              std::nullopt);
}

TEST(JsonReaderValues, ReadAnyAndEnums) {
    const Json v = *parse_json(R"({"b":[1,-1,1.5,"s",null,{"k":false}],"a":"x"})");
    // read_any rebuilds the value member by member, nested arrays and objects included, and the
    // copy has to equal its source.
    EXPECT_EQ(*from_value<Json>(v, read_any), v);
    // The value form of an enum.
    auto en = [](const Json& j) {
        auto r = from_value<std::size_t>(j, [](JsonIn& in) { return read_enum(in, kQualityWords); });
        // Gives the index as text or the message itself, so one string comparison covers both
        // outcomes.
        return r.ok() ? std::to_string(*r) : r.error();
    };
    EXPECT_EQ(en("ultra"), "4");
    // The object form holds the word as its only key, with null as the value. Anything but null
    // there is refused with "expected unit", as the next check shows.
    EXPECT_EQ(en(Json{{"custom", nullptr}}), "5");
    EXPECT_EQ(en(Json{{"custom", 1.5}}), "invalid type: floating point `1.5`, expected unit");
    EXPECT_EQ(en(Json{{"nope", nullptr}}),
              "unknown variant `nope`, expected one of `auto`, `low`, `medium`, `high`, `ultra`, `custom`");
    // Read from a value, the message names what was found. From text, a number in this place gives
    // only "expected value", as the {"quality":5} row shows.
    EXPECT_EQ(en(Json::array()), "invalid type: sequence, expected string or map");
    EXPECT_EQ(en(Json(true)), "invalid type: boolean `true`, expected string or map");
}

}  // namespace
}  // namespace vantle::json
