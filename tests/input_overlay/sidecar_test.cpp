/*
 * Checks the JSON file that stores a clip's key and axis samples beside it. samples_in_range cuts
 * the ring and counts times from the clip's start, and inputs_sidecar_build turns the result into
 * JSON. Retiming and the marks then rewrite a file already on disk. Expected text is compared byte
 * for byte, so the alphabetical key order and the missing spaces count. The last test covers the
 * table from key codes to the numbers stored as "k".
 */
#include "input_overlay/sidecar.h"

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "json/writer.h"

namespace vantle::input_overlay {
namespace {

namespace fs = std::filesystem;
using json::Json;
using vantle::testing::TempDir;

InputSample sample_of(std::int64_t t, std::initializer_list<int> keys, std::array<std::int8_t, kAxisCount> axes = {}) {
    InputSample s;
    s.t = t;
    // Key number k is bit k % 64 of word k / 64: 96 sets bit 32 of the second word. With two words
    // k must stay below 128.
    for (int k : keys) s.mask[static_cast<std::size_t>(k / 64)] |= std::uint64_t{1} << (k % 64);
    s.axes = axes;
    return s;
}

Json read_json(const fs::path& p) { return Json::parse(vantle::testing::read_file(p)); }

TEST(InputsSidecar, TheClipTakesTheStateInForceAtItsStartAndTheChangesInside) {
    // W held from 1 s before a 10 s clip that starts at 5 s until 2.5 s into it.
    const std::vector<InputSample> ring = {sample_of(3000, {}), sample_of(4000, {22}), sample_of(7500, {}),
                                           sample_of(15000, {1})};
    // 5000 is the start and 10000 the length. The press at 4000 is in force at the start and moves
    // to 0, the release lands at 7500 - 5000 = 2500, and the sample at 15000 falls on the excluded
    // end.
    const auto clip = samples_in_range(ring, 5000, 10000);
    EXPECT_EQ(json::dump(inputs_sidecar_build(clip)), R"({"keys":[{"k":[22],"t":0},{"k":[],"t":2500}],"v":2})");
    // "a" appears because an axis is not zero. The samples above have no such axis and leave it
    // out.
    const auto with_axes = inputs_sidecar_build({sample_of(0, {3, 96}, {0, -40, 0, 0, 0, 0})});
    EXPECT_EQ(json::dump(with_axes), R"({"keys":[{"a":[0,-40,0,0,0,0],"k":[3,96],"t":0}],"v":2})");
}

TEST(InputsSidecar, SamplesAreReadLeniently) {
    struct Case {
        const char* element;
        std::optional<InputSample> want;
    };
    // Bad parts are dropped and the rest is kept: keys outside the range or not numbers vanish,
    // axes are clamped to 100 either way, and unusable or absent ones read as 0. Without a whole,
    // non-negative time or a "k" list the entire sample is refused.
    const Case cases[] = {
        {R"({"k":[22],"t":100})", sample_of(100, {22})},
        {R"({"k":[112,-1,"x",3],"t":0})", sample_of(0, {3})},
        {R"({"a":[250,-250,1.5,"x"],"k":[],"t":7})", sample_of(7, {}, {100, -100, 0, 0, 0, 0})},
        {R"({"k":[1],"t":12.5})", std::nullopt},
        {R"({"k":[1],"t":-1})", std::nullopt},
        {R"({"t":5})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inputs_sidecar_parse_sample(Json::parse(c.element)), c.want) << c.element;
}

TEST(InputsSidecar, RetimeCutsTheRangeAndScalesBySpeed) {
    TempDir dir;
    const fs::path p = dir.path() / "clip.inputs.json";
    struct Case {
        const char* before;
        std::uint64_t start, length;
        double speed;
        const char* after;  // empty: the file is removed
    };
    // In the first row the press at 500 is in force at the cut and moves to 0, and 3000 becomes
    // (3000 - 1000) / 2 = 1000. A speed of 1.0005 counts as normal: dividing would give 1999, not
    // 2000. A file with no key or axis left is removed, unless a mark that is really `true` keeps
    // it alive with an empty list. The text "yes" is no such mark.
    const Case cases[] = {
        {R"({"keys":[{"k":[1],"t":500},{"k":[2],"t":3000}],"v":2})", 1000, 5000, 2.0,
         R"({"keys":[{"k":[1],"t":0},{"k":[2],"t":1000}],"v":2})"},
        {R"({"keys":[{"k":[2],"t":3000}],"v":2})", 1000, 5000, 1.0005, R"({"keys":[{"k":[2],"t":2000}],"v":2})"},
        {R"({"keys":[{"k":[2],"t":12.5},{"k":[112,-1,4],"t":1000},{"a":[250],"k":[],"t":1500}],"v":2})", 0, 5000, 1.0,
         R"({"keys":[{"k":[4],"t":1000},{"a":[100,0,0,0,0,0],"k":[],"t":1500}],"v":2})"},
        {R"({"keys":[{"k":[],"t":0}],"v":2})", 0, 5000, 1.0, ""},
        {R"({"keys":[{"k":[],"t":0}],"v":2,"watermark_burned_in":true,"burned_in":"yes"})", 0, 5000, 1.0,
         R"({"keys":[],"v":2,"watermark_burned_in":true})"},
        {R"({"keys":[{"k":[1],"t":9000}],"v":2})", 0, 5000, 1.0, ""},
        {"not json", 0, 5000, 1.0, ""},
    };
    for (const auto& c : cases) {
        // Written anew for each row, as the row before may have removed the file.
        vantle::testing::write_file(p, c.before);
        inputs_sidecar_retime(p, c.start, c.length, c.speed);
        if (*c.after == '\0') {
            EXPECT_FALSE(fs::exists(p)) << c.before;
        } else {
            ASSERT_TRUE(fs::exists(p)) << c.before;
            EXPECT_EQ(vantle::testing::read_file(p), c.after) << c.before;
        }
    }
    // A missing file is neither an error nor a reason to create one.
    inputs_sidecar_retime(dir.path() / "missing.inputs.json", 0, 1000, 1.0);
    EXPECT_FALSE(fs::exists(dir.path() / "missing.inputs.json"));
}

TEST(InputsSidecar, MarksSayWhatThePictureAlreadyShows) {
    TempDir dir;
    const fs::path p = dir.path() / "clip.inputs.json";
    // There is no file yet, so the mark creates one with an empty key list.
    inputs_sidecar_mark_watermark_burned_in(p);
    EXPECT_EQ(vantle::testing::read_file(p), R"({"keys":[],"v":2,"watermark_burned_in":true})");
    vantle::testing::write_file(p, R"({"keys":[{"k":[1],"t":0}],"v":2})");
    inputs_sidecar_mark_watermark_burned_in(p);
    EXPECT_EQ(read_json(p)["keys"].size(), 1u);
    EXPECT_EQ(read_json(p)["watermark_burned_in"], true);
    inputs_sidecar_mark_burned_in(p);
    // Unlike the watermark mark, this one empties the key list and drops the other mark.
    EXPECT_EQ(vantle::testing::read_file(p), R"({"burned_in":true,"keys":[],"v":2})");
}

}  // namespace
}  // namespace vantle::input_overlay

namespace vantle::input_overlay {
namespace {

TEST(InputKeyNumbers, KeyCodesMapToTheOverlaysNumbers) {
    // Pairs of key code and overlay number. Two codes may share a number, as 36 and 76 do with 55.
    // Codes without a number give -1, and so do those outside the table, such as 200 and -3.
    const std::pair<int, int> cases[] = {{0, 0},   {6, 25},  {29, 26}, {25, 35}, {122, 36}, {111, 47}, {56, 48},
                                         {61, 53}, {49, 54}, {36, 55}, {76, 55}, {57, 59},  {124, 63}, {92, 73},
                                         {43, 74}, {50, 84}, {55, -1}, {105, -1}, {117, -1}, {200, -1}, {-3, -1}};
    for (const auto& [code, number] : cases) EXPECT_EQ(input_key_number(code), number) << code;
}

}  // namespace
}  // namespace vantle::input_overlay
