/*
 * Pins the exact text the JSON writer produces: the spelling of doubles, the layout of compact and
 * indented dumps, and the handling of strings whose bytes are not UTF-8. Whole strings are
 * compared, so a change of one character in the output fails a test. The last test takes `dump` as
 * the reference and holds the append functions to it.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantle::json {
namespace {

TEST(JsonWriter, FloatTextIsWhatJsonWritersWrite) {
    // Both switches to exponent form are bracketed: 1e15 is still written out with a trailing .0
    // while 1e16 is not, and 1e-5 stays decimal while 1e-6 does not.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.5, "1.5"},          {60.0, "60.0"},      {-0.0, "-0.0"},
        {1e20, "1e20"},        {1e16, "1e16"},      {1e15, "1000000000000000.0"},
        {0.001, "0.001"},      {1e-5, "0.00001"},   {1e-6, "1e-6"},
        {1.2345e-7, "1.2345e-7"}, {123456.789, "123456.789"}, {0.1 + 0.2, "0.30000000000000004"},
        {-2.5e300, "-2.5e300"}, {5e-324, "5e-324"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(float_text(v), text) << text;
}

TEST(JsonWriter, CompactPrettyAndInvalidUtf8) {
    OrderedJson o;
    o["z"] = 1;
    o["a"] = OrderedJson::array({"x", OrderedJson::object()});
    o["m"] = OrderedJson::object({{"k", nullptr}});
    EXPECT_EQ(dump(o), R"({"z":1,"a":["x",{}],"m":{"k":null}})");
    EXPECT_EQ(dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\",\n    {}\n  ],\n  \"m\": {\n    \"k\": null\n  }\n}");
    Json j;
    // The literal is split because a hex escape swallows every hex digit after it, and b is one.
    j["b"] = std::string("a\xff" "b");
    j["a"] = true;
    EXPECT_EQ(dump(j), "{\"a\":true,\"b\":\"a\xef\xbf\xbd" "b\"}");
}

// The streaming pieces must spell strings exactly as `dump` does, or a reply rendered
// from records would differ from the same reply built as a value.
TEST(JsonWriter, AppendStringMatchesDump) {
    // The explicit length of 15 keeps the embedded NUL from ending that string early.
    const std::vector<std::string> cases = {
        "",
        "plain",
        "quote \" backslash \\ slash /",
        "\b\f\n\r\t",
        std::string("nul \0 and \x01 \x1f \x7f", 15),
        "caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x8e\xae",
        "bad \xff byte",
        "cut \xe2\x86",
        "lone \x80 continuation",
    };
    for (const auto& s : cases) {
        std::string out;
        append_string(out, s);
        EXPECT_EQ(out, dump(Json(s))) << testing::PrintToString(s);
    }
    std::string obj = "{";
    append_key(obj, "k");
    append_string(obj, "v");
    obj += '}';
    EXPECT_EQ(obj, dump(Json{{"k", "v"}}));
}

}  // namespace
}  // namespace vantle::json
