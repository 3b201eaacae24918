/*
 * Checks the readers that turn JSON command arguments into C++ values. The single-value and list
 * readers are lenient: a missing or wrongly typed value becomes a default, an empty result or a
 * skipped item. The readers for pairs, import sources and picks are strict: they return either the
 * whole value or an error whose exact text is checked here. Picks build on import sources, so both
 * accept the same forms of a source name and give the same error for an unknown one.
 */
#include "core/args.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vantle {
namespace {

using json::Json;

// Requests are parsed from text, so the parser decides the kind of each number. That matters
// below, where 5 and 5.0 are treated differently.
Json req(const char* text) { return Json::parse(text); }

TEST(ArgText, StringOrEmpty) {
    const Json r = req(R"({"cmd":"x","q":5,"name":"clip","empty":"","nul":null})");
    EXPECT_EQ(arg_text(r, "q"), "");  // a number is not a text
    EXPECT_EQ(arg_text(r, "name"), "clip");
    EXPECT_EQ(arg_text(r, "Name"), "");  // keys are case-sensitive
    EXPECT_EQ(arg_text(r, "missing"), "");
    EXPECT_EQ(arg_text(r, "nul"), "");
    // A request that is not an object is read as if the key were missing.
    EXPECT_EQ(arg_text(Json::array(), "name"), "");
}

// Where arg_text gives an empty string both for an empty and for a missing value, this reader
// keeps the two apart, so a caller can tell a deliberately emptied setting from one left alone.
TEST(ArgOptText, EmptyStringIsGivenNotAbsent) {
    const Json r = req(R"({"language":"","q":5,"nul":null,"t":"en"})");
    ASSERT_TRUE(arg_opt_text(r, "language").has_value());
    EXPECT_EQ(*arg_opt_text(r, "language"), "");
    EXPECT_EQ(arg_opt_text(r, "t"), std::optional<std::string>("en"));
    EXPECT_FALSE(arg_opt_text(r, "q").has_value());
    EXPECT_FALSE(arg_opt_text(r, "nul").has_value());
    EXPECT_FALSE(arg_opt_text(r, "missing").has_value());
}

TEST(ArgFlag, OnlyBooleansCount) {
    const Json r = req(R"({"s":"true","one":1,"nul":null,"t":true,"f":false})");
    // The default is false here on purpose: if the text "true" or the number 1 were converted, the
    // result would be true and the check would fail.
    EXPECT_FALSE(arg_flag(r, "s", false));
    EXPECT_FALSE(arg_flag(r, "one", false));
    EXPECT_FALSE(arg_flag(r, "nul", false));
    EXPECT_FALSE(arg_flag(r, "missing", false));
    EXPECT_TRUE(arg_flag(r, "missing", true));
    EXPECT_TRUE(arg_flag(r, "t", false));
    // With a default of true, this shows that a given false wins over the default.
    EXPECT_FALSE(arg_flag(r, "f", true));
}

TEST(ArgCount, OnlyNonNegativeIntegers) {
    const Json r = req(
        R"({"n":7,"zero":0,"big":18446744073709551615,"neg":-1,"float":5.0,"exp":5e0,
            "frac":30.5,"s":"5","nul":null})");
    // The default of 99 occurs nowhere in the request, so getting it back proves the value was
    // refused.
    EXPECT_EQ(arg_count(r, "n", 99), 7u);
    EXPECT_EQ(arg_count(r, "zero", 99), 0u);
    EXPECT_EQ(arg_count(r, "big", 99), std::numeric_limits<std::uint64_t>::max());
    // 5.0 and 5e0 are whole numbers but are written as floating point, so they are refused.
    // Casting -1 would instead give 18446744073709551615, a huge count.
    for (const char* key : {"neg", "float", "exp", "frac", "s", "nul", "missing"})
        EXPECT_EQ(arg_count(r, key, 99), 99u) << key;
    // A value built in code from a signed int still counts when it is not negative.
    Json built = {{"n", 3}, {"m", -3}};
    EXPECT_EQ(arg_count(built, "n", 99), 3u);
    EXPECT_EQ(arg_count(built, "m", 99), 99u);
}

TEST(ArgOptU32, BelowTwoToThe32) {
    const Json r = req(
        R"({"max":4294967295,"over":4294967296,"frac":30.5,"neg":-1,"d":30,"s":"30"})");
    // 4294967295 is 2^32 - 1, the largest value that fits. One more would become 0 if it were cut
    // to 32 bits, so it has to be refused, not converted.
    EXPECT_EQ(arg_opt_u32(r, "max"), std::optional<std::uint32_t>(4294967295u));
    EXPECT_EQ(arg_opt_u32(r, "d"), std::optional<std::uint32_t>(30u));
    for (const char* key : {"over", "frac", "neg", "s", "missing"})
        EXPECT_FALSE(arg_opt_u32(r, key).has_value()) << key;
}

TEST(ArgOptF32, AnyNumberToNearestFloat) {
    const Json r = req(
        R"({"f":0.1,"u":16777217,"i":-2,"big":18446744073709551615,"s":"1","b":true})");
    EXPECT_EQ(arg_opt_f32(r, "f"), std::optional<float>(0.1f));
    // 2^24 + 1 is not a float: the nearest one (ties to even) is 2^24.
    EXPECT_EQ(arg_opt_f32(r, "u"), std::optional<float>(16777216.0f));
    EXPECT_EQ(arg_opt_f32(r, "i"), std::optional<float>(-2.0f));
    // 2^64 - 1 has no exact float and rounds up to 2^64, so the expected value is one higher than
    // the number in the request.
    EXPECT_EQ(arg_opt_f32(r, "big"), std::optional<float>(18446744073709551616.0f));
    EXPECT_FALSE(arg_opt_f32(r, "s").has_value());
    // A boolean is not taken as the number 1.
    EXPECT_FALSE(arg_opt_f32(r, "b").has_value());
    EXPECT_FALSE(arg_opt_f32(r, "missing").has_value());
}

TEST(ArgLists, SkipItemsOfOtherTypes) {
    const Json r = req(R"({"screenshots":["a",3,null,"b"],"nums":[1,-2,0.5,"3",null,[4]],
                           "obj":{"a":"b"}})");
    // The list readers take the value itself and not a request with a key, so arg_value looks it
    // up first; a missing key then gives an empty list.
    EXPECT_EQ(arg_text_list(arg_value(r, "screenshots")),
              (std::vector<std::string>{"a", "b"}));
    // Accepted items keep their order. The text "3" is not converted, and the nested list is
    // skipped instead of being flattened.
    EXPECT_EQ(arg_number_list(arg_value(r, "nums")), (std::vector<double>{1.0, -2.0, 0.5}));
    // An object is not a list, and its text values are not collected either.
    EXPECT_TRUE(arg_text_list(arg_value(r, "obj")).empty());
    EXPECT_TRUE(arg_text_list(arg_value(r, "missing")).empty());
    EXPECT_TRUE(arg_number_list(Json("x")).empty());
}

TEST(ArgPairs, ReadsPairsOfNumbers) {
    auto r = arg_pairs(req(R"([[0,1],[-2.5,3e2],[18446744073709551615,-9]])"));
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<std::pair<double, double>> want = {
        {0.0, 1.0}, {-2.5, 300.0}, {18446744073709551615.0, -9.0}};
    EXPECT_EQ(*r, want);
    auto empty = arg_pairs(Json::array());
    // An empty array is a valid list of no pairs, not an error.
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

TEST(ArgPairs, Messages) {
    struct Case {
        const char* text;
        const char* error;
    };
    // A pair that is too short and one that is too long give different messages. One bad pair
    // fails the whole list even when an earlier one was good, unlike the list readers above, which
    // skip bad items.
    const Case cases[] = {
        {R"({"a":[1,2]})", "invalid type: map, expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
        {R"([[1]])", "invalid length 1, expected a tuple of size 2"},
        {R"([[]])", "invalid length 0, expected a tuple of size 2"},
        {R"([[1,2],[1,2,3]])", "invalid length 3, expected fewer elements in array"},
        {R"([[1,2,3,4,5]])", "invalid length 5, expected fewer elements in array"},
        {R"([[1,"x"]])", "invalid type: string \"x\", expected f64"},
        {R"([[null,1]])", "invalid type: null, expected f64"},
        {R"([5])", "invalid type: integer `5`, expected a tuple of size 2"},
        {R"([{"x":1,"y":2}])", "invalid type: map, expected a tuple of size 2"},
    };
    for (const auto& c : cases) {
        auto r = arg_pairs(req(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ImportSource, NamesInOrder) {
    // The order must follow the enum's values, because the loop compares each index with the cast
    // enum: "medal" is 0 and "folder" is 8. A new source needs its place here and a higher loop
    // bound.
    const char* names[] = {"medal",     "nvidia", "obs",     "gamebar", "outplayed",
                           "steam",     "discord", "gsr",    "folder"};
    for (int i = 0; i < 9; ++i) {
        auto as_string = parse_import_source(Json(names[i]));
        ASSERT_TRUE(as_string.ok()) << as_string.error();
        EXPECT_EQ(static_cast<int>(*as_string), i);
        EXPECT_EQ(import_source_name(*as_string), names[i]);
        // The second accepted form is an object with the name as its single key and null as its
        // value.
        auto as_map = parse_import_source(Json{{names[i], nullptr}});
        ASSERT_TRUE(as_map.ok()) << as_map.error();
        EXPECT_EQ(static_cast<int>(*as_map), i);
    }
}

TEST(ImportSource, Messages) {
    const std::string expected_names =
        "expected one of `medal`, `nvidia`, `obs`, `gamebar`, `outplayed`, `steam`, "
        "`discord`, `gsr`, `folder`";
    struct Case {
        const char* text;
        std::string error;
    };
    // Names are case-sensitive, so "Medal" is unknown. The number of keys is judged apart from the
    // names: two valid names in one object fail with the same message as an empty object.
    const Case cases[] = {
        {R"("x")", "unknown variant `x`, " + expected_names},
        {R"("Medal")", "unknown variant `Medal`, " + expected_names},
        {R"({"x":null})", "unknown variant `x`, " + expected_names},
        {R"(5)", "invalid type: integer `5`, expected string or map"},
        {R"(null)", "invalid type: null, expected string or map"},
        {R"(["medal"])", "invalid type: sequence, expected string or map"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {R"({"medal":null,"obs":null})", "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        auto r = parse_import_source(req(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // A name whose value is not null is refused too.
    EXPECT_FALSE(parse_import_source(req(R"({"medal":1})")).ok());
}

TEST(Picks, ObjectAndArrayForms) {
    // In the object form the order of keys is free and unknown keys are ignored, while the array
    // form is positional, source first and folder second. The third pick shows that the source
    // inside a pick may itself use the object form.
    auto picks =
        read_picks(req(R"([{"app":"obs","dir":"/v/a","extra":1},["steam","/v/b"],{"dir":"/v/c","app":{"gsr":null}}])"));
    ASSERT_TRUE(picks.ok()) << picks.error();
    ASSERT_EQ(picks->size(), 3u);
    EXPECT_EQ((*picks)[0].app, ImportSource::Obs);
    EXPECT_EQ((*picks)[0].dir, "/v/a");
    EXPECT_EQ((*picks)[1].app, ImportSource::Steam);
    EXPECT_EQ((*picks)[1].dir, "/v/b");
    EXPECT_EQ((*picks)[2].app, ImportSource::Gsr);
    EXPECT_EQ((*picks)[2].dir, "/v/c");
    EXPECT_TRUE(read_picks(req("[]")).value().empty());
}

TEST(Picks, Messages) {
    struct Case {
        const char* text;
        std::string error;
    };
    // An array that is too short is reported by its length, but an object names the field it
    // lacks. The message for an unknown source is the one parse_import_source gives, with nothing
    // added about the pick.
    const Case cases[] = {
        {R"([["medal"]])", "invalid length 1, expected struct Pick with 2 elements"},
        {R"([{"app":"medal"}])", "missing field `dir`"},
        {R"([{"app":"x","dir":"/v"}])",
         "unknown variant `x`, expected one of `medal`, `nvidia`, `obs`, `gamebar`, `outplayed`, `steam`, "
         "`discord`, `gsr`, `folder`"},
    };
    for (const auto& c : cases) {
        auto r = read_picks(req(c.text));
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    // Not a sequence, or an item that is no pick at all.
    EXPECT_FALSE(read_picks(req(R"({"app":"obs","dir":"/v"})")).ok());
    EXPECT_FALSE(read_picks(req("[5]")).ok());
}

}  // namespace
}  // namespace vantle
