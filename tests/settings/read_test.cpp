// Reading the settings record from file text and from request values: the two roads
// accept the same inputs and give the same messages (text ones with a position).
#include <gtest/gtest.h>

#include "json/reader.h"
#include "settings/record.h"

namespace vantle {
namespace {

using json::Json;

// The five required members, and one more; a member that names a required key takes
// its place.
std::string doc(const std::string& member) {
    // Each entry is a complete member, so its key can be cut out up to and including the colon.
    // The order is the one in which missing fields are reported.
    const std::vector<std::string> required = {R"("hotkey":"F8")", R"("buffer_seconds":60)",
                                               R"("output_dir":"")", R"("quality":"medium")",
                                               R"("fps":60)"};
    std::string out = "{";
    for (const auto& r : required) {
        const std::string key = r.substr(0, r.find(':') + 1);
        // Only the start of the member is compared, so a required key replaces its default just
        // when it comes first. In a member that repeats fps, the first one takes the default's
        // place and the second is the real duplicate.
        if (member.rfind(key, 0) == 0) continue;
        out += r + ",";
    }
    // With no extra member the last comma would be left before the brace and the text would not
    // parse.
    if (member.empty()) out.pop_back();
    return out + member + "}";
}

Result<Settings> from_text(const std::string& text) {
    return settings_from_json_text(text);
}
Result<Settings> from_value_text(const std::string& text) {
    auto v = json::parse_json(text);
    // The prefix keeps a mistake in the test's own JSON from passing for a refusal by
    // settings_from_value.
    if (!v.ok()) return Err("unparsable test value: " + v.error());
    return settings_from_value(*v);
}

// The text error is the message and its position; the value error the message alone.
void expect_refused(const std::string& member, const std::string& text_msg,
                    std::string value_msg = "") {
    // An empty value_msg stands for the same wording on both roads, so only the cases that differ
    // need to pass a second message.
    if (value_msg.empty()) value_msg = text_msg;
    SCOPED_TRACE(member);
    auto t = from_text(doc(member));
    ASSERT_FALSE(t.ok());
    // The 9 is the length of " at line ". Comparing up to there proves that the message ends where
    // it should without fixing the line and column in each test.
    EXPECT_EQ(t.error().substr(0, text_msg.size() + 9), text_msg + " at line ") << t.error();
    auto v = from_value_text(doc(member));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), value_msg);
}

Settings expect_read(const std::string& member) {
    SCOPED_TRACE(member);
    auto t = from_text(doc(member));
    EXPECT_TRUE(t.ok()) << t.error();
    auto v = from_value_text(doc(member));
    EXPECT_TRUE(v.ok()) << v.error();
    // ASSERT macros can only be used in functions that return void, so this one uses EXPECT and
    // returns early. Without the early return, a failed result would be dereferenced below.
    if (!t.ok() || !v.ok()) return Settings{};
    EXPECT_EQ(*t, *v);
    return *t;
}

TEST(SettingsRead, RequiredKeysAloneGiveDefaultsAndVersionZero) {
    Settings s = expect_read("");
    Settings want = settings_default();
    // A missing settings_version reads as 0 and does not take the default's number. The other
    // optional members take the values of settings_default().
    want.settings_version = 0;
    EXPECT_EQ(s, want);
}

TEST(SettingsRead, MissingRequiredKeysNameTheFirstInFieldOrder) {
    auto e = from_text("{}");
    ASSERT_FALSE(e.ok());
    // The position is that of the closing brace, because a field can only be known to be missing
    // once the object ends.
    EXPECT_EQ(e.error(), "missing field `hotkey` at line 1 column 2");
    auto no_fps = R"({"hotkey":"F8","buffer_seconds":60,"output_dir":"","quality":"medium"})";
    EXPECT_EQ(from_text(no_fps).error().substr(0, 19), "missing field `fps`");
    EXPECT_EQ(from_value_text(no_fps).error(), "missing field `fps`");
    EXPECT_EQ(from_value_text(R"({"hotkey":"F8","buffer_seconds":60,"quality":"medium"})").error(),
              "missing field `output_dir`");
    EXPECT_EQ(from_value_text("{}").error(), "missing field `hotkey`");
}

TEST(SettingsRead, DuplicateKeysAreRefusedInText) {
    auto e = from_text(doc(R"("fps":60,"fps":60)"));
    ASSERT_FALSE(e.ok());
    // The 23 characters include the " a" that starts " at line", which shows that the message has
    // nothing more after the field name.
    EXPECT_EQ(e.error().substr(0, 23), "duplicate field `fps` a");
    auto nested =
        from_text(doc(R"("auto_clips_events":{"k":{"on":true,"on":true,"before":1,"after":1}})"));
    ASSERT_FALSE(nested.ok());
    EXPECT_EQ(nested.error().substr(0, 22), "duplicate field `on` a");
    // A map key given twice: the later entry wins.
    auto twice = from_text(doc(R"("game_recording":{"a.exe":{"fps":30},"a.exe":{"fps":50}})"));
    ASSERT_TRUE(twice.ok()) << twice.error();
    EXPECT_EQ(twice->game_recording.at("a.exe").fps, std::optional<std::uint32_t>(50));
}

TEST(SettingsRead, UnknownKeysAreSkippedWithTheirValueHoweverDeep) {
    // Keys must match exactly: another case or a trailing space makes a key unknown. The required
    // hotkey and fps are still in the text, so their values must come through unchanged.
    Settings s = expect_read(R"("Hotkey":{"a":[1,{"b":null}]},"fps ":"x","FPS":[[{}]])");
    EXPECT_EQ(s.hotkey, "F8");
    EXPECT_EQ(s.fps, 60u);
    // In a file, depth is not limited for a value nobody reads (a request line is
    // refused by the command reader before it gets here).
    auto deep = from_text(doc(R"("Hotkey":)" + std::string(300, '[') + std::string(300, ']')));
    EXPECT_TRUE(deep.ok()) << deep.error();
}

TEST(SettingsRead, ScalarFieldTypes) {
    // A whole number outside the range is an invalid value, while a number written with a fraction
    // or exponent is an invalid type, even when it is whole like 60.0.
    expect_refused(R"("sound_volume":-1)", "invalid value: integer `-1`, expected u32");
    expect_refused(R"("buffer_seconds":60.0)", "invalid type: floating point `60.0`, expected u32");
    expect_refused(R"("fps":"60")", "invalid type: string \"60\", expected u32");
    expect_refused(R"("buffer_seconds":4294967296)",
                   "invalid value: integer `4294967296`, expected u32");
    // Reading checks only that the number fits in 32 bits. This volume is far above 100 and is
    // still read as it stands; holding it to the range is left to settings_normalise.
    EXPECT_EQ(expect_read(R"("sound_volume":4294967295)").sound_volume, 4294967295u);
    expect_refused(R"("hdr_tonemap":1)", "invalid type: integer `1`, expected a boolean");
    expect_refused(R"("webcam_device":null)", "invalid type: null, expected a string");
    EXPECT_EQ(expect_read(R"("microphone_gate_db":-45)").microphone_gate_db, -45);
    EXPECT_EQ(expect_read(R"("microphone_gain_db":6)").microphone_gain_db, 6);
    expect_refused(R"("microphone_gain_db":6.5)",
                   "invalid type: floating point `6.5`, expected i32");
    // The message shows the number after parsing, so 6e0 is reported as 6.0.
    expect_refused(R"("microphone_gain_db":6e0)",
                   "invalid type: floating point `6.0`, expected i32");
    expect_refused(R"("microphone_gate_db":-2147483649)",
                   "invalid value: integer `-2147483649`, expected i32");
    expect_refused(R"("microphone_gate_db":2147483648)",
                   "invalid value: integer `2147483648`, expected i32");
    // A whole number is accepted for a float field, though a float is refused for a whole-number
    // field above.
    EXPECT_EQ(expect_read(R"("watermark_anchor_x":1)").watermark_anchor_x, 1.0f);
    EXPECT_EQ(expect_read(R"("watermark_anchor_y":0.9)").watermark_anchor_y, 0.9f);
    expect_refused(R"("watermark_anchor_x":null)", "invalid type: null, expected f32");
    // Null empties an optional field. In a field that is not optional, such as webcam_device or
    // watermark_anchor_x, it is refused.
    EXPECT_FALSE(expect_read(R"("max_resolution_height":null)").max_resolution_height);
    EXPECT_EQ(expect_read(R"("retention_days":30)").retention_days,
              std::optional<std::uint32_t>(30));
    expect_refused(R"("retention_days":"30")", "invalid type: string \"30\", expected u32");
    EXPECT_FALSE(expect_read(R"("overlay_monitor":null)").overlay_monitor);
    EXPECT_EQ(expect_read(R"("overlay_monitor":"2")").overlay_monitor,
              std::optional<std::string>("2"));
    expect_refused(R"("overlay_monitor":2)", "invalid type: integer `2`, expected a string");
    expect_refused(R"("excluded_processes":"a")",
                   "invalid type: string \"a\", expected a sequence");
    expect_refused(R"("excluded_processes":["a",1])",
                   "invalid type: integer `1`, expected a string");
    // Required means that the key is present; an empty string is a valid value for it.
    EXPECT_EQ(expect_read(R"("hotkey":"")").hotkey, "");
}

TEST(SettingsRead, EnumWords) {
    expect_refused(R"("quality":"Medium")",
                   "unknown variant `Medium`, expected one of `auto`, `low`, `medium`, `high`, "
                   "`ultra`, `custom`");
    // An enum can also be written as an object with the word as its single key and null as its
    // value. Any other value for that key is refused, as the 0 for light shows.
    EXPECT_EQ(expect_read(R"("quality":{"high":null})").quality, Quality::High);
    EXPECT_EQ(expect_read(R"("quality":"\u0061uto")").quality, Quality::Auto);
    EXPECT_EQ(expect_read(R"("theme_mode":{"light":null})").theme_mode, ThemeMode::Light);
    expect_refused(R"("theme_mode":"Light")",
                   "unknown variant `Light`, expected `dark` or `light`");
    expect_refused(R"("theme_mode":" dark")",
                   "unknown variant ` dark`, expected `dark` or `light`");
    expect_refused(R"("theme_mode":{"light":0})", "invalid type: integer `0`, expected unit");
    expect_refused(R"("screenshot_format":"gif")",
                   "unknown variant `gif`, expected `png` or `jpg`");
    expect_refused(R"("webcam_quality":"4k")",
                   "unknown variant `4k`, expected one of `480p`, `720p`, `1080p`");
    // The two roads word a few refusals differently.
    expect_refused(R"("overlay_position":null)", "expected value",
                   "invalid type: null, expected string or map");
    expect_refused(R"("webcam_quality":{})", "expected value",
                   "invalid value: map, expected map with a single key");
    expect_refused(R"("webcam_quality":{"720p":null,"480p":null})", "expected value",
                   "invalid value: map, expected map with a single key");
    EXPECT_EQ(expect_read(R"("input_overlay_show":"both")").input_overlay_show,
              InputOverlayShow::Both);
}

TEST(SettingsRead, ChimePresetIsLenientAboutWordsOnly) {
    EXPECT_EQ(expect_read(R"("chime_preset":"coin")").chime_preset, ChimePreset::Coin);
    // An unknown word, another case or null gives Default where the other enums would refuse. The
    // value must still be a string or null, so the object form that quality accepts is an error
    // here.
    EXPECT_EQ(expect_read(R"("chime_preset":"Coin")").chime_preset, ChimePreset::Default);
    EXPECT_EQ(expect_read(R"("chime_preset":"beep")").chime_preset, ChimePreset::Default);
    EXPECT_EQ(expect_read(R"("chime_preset":null)").chime_preset, ChimePreset::Default);
    expect_refused(R"("chime_preset":2)", "invalid type: integer `2`, expected a string");
    expect_refused(R"("chime_preset":{"coin":null})", "invalid type: map, expected a string");
}

TEST(SettingsRead, RememberedTarget) {
    EXPECT_FALSE(expect_read(R"("screen_last":null)").screen_last);
    // A missing pid reads as 0, while a missing choice is refused below.
    auto s = expect_read(R"("screen_last":{"choice":{"kind":"monitor","id":"1"}})");
    ASSERT_TRUE(s.screen_last);
    EXPECT_EQ(*s.screen_last, (Remembered{Choice::monitor("1"), 0}));
    // `kind` anywhere; other members skipped.
    s = expect_read(
        R"("screen_last":{"pid":42,"choice":{"y":0,"id":"5","h":1080,"w":1920,"x":0,"kind":"region","extra":[1]}})");
    ASSERT_TRUE(s.screen_last);
    EXPECT_EQ(*s.screen_last, (Remembered{Choice::region("5", 0, 0, 1920, 1080), 42}));
    // In the array form the outer array holds choice and then pid, and the inner one holds the
    // kind first and then the members of that kind. The pid may be left out here too.
    s = expect_read(R"("screen_last":[["window","77"]])");
    ASSERT_TRUE(s.screen_last);
    EXPECT_EQ(*s.screen_last, (Remembered{Choice::window("77"), 0}));
    expect_refused(R"("screen_last":{"pid":7})", "missing field `choice`");
    expect_refused(R"("screen_last":{"choice":{"id":"1"}})", "missing field `kind`");
    // No id is given either, yet the unknown kind is what gets reported: the kind has to be
    // settled before it is known which members are needed.
    expect_refused(R"("screen_last":{"choice":{"kind":"screen"}})",
                   "unknown variant `screen`, expected one of `monitor`, `window`, `region`");
    expect_refused(R"("screen_last":{"choice":{"kind":"display","id":"1"}})",
                   "unknown variant `display`, expected one of `monitor`, `window`, `region`");
    expect_refused(R"("screen_last":{"choice":{"kind":"region","id":"1","x":0}})",
                   "missing field `y`");
    expect_refused(R"("screen_last":{"choice":{"kind":1}})",
                   "invalid type: integer `1`, expected variant identifier");
    expect_refused(R"("screen_last":{"choice":{"kind":"monitor","id":1}})",
                   "invalid type: integer `1`, expected a string");
    expect_refused(R"("screen_last":{"choice":"monitor"})",
                   "invalid type: string \"monitor\", expected internally tagged enum Choice");
    expect_refused(R"("screen_last":[])",
                   "invalid length 0, expected struct Remembered with 2 elements");
    expect_refused(R"("screen_last":"x")",
                   "invalid type: string \"x\", expected struct Remembered");
    // Only the text road is checked, since here the repeated key is an error with a position in
    // the text.
    auto dup =
        from_text(doc(R"("screen_last":{"choice":{"kind":"monitor","kind":"window","id":"1"}})"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().substr(0, 24), "duplicate field `kind` a");
}

TEST(SettingsRead, NestedLists) {
    expect_refused(R"("custom_games":[{"name":"x"}])", "missing field `executables`");
    expect_refused(R"("custom_games":[["x"]])",
                   "invalid length 1, expected struct CustomGame with 2 elements");
    expect_refused(R"("custom_games":null)", "invalid type: null, expected a sequence");
    // Both forms can stand in one list. The array form goes by position, name before executables,
    // while in the object form the order is free and the unknown x is skipped.
    auto s = expect_read(R"("custom_games":[["G",["g.exe"]],{"executables":[],"name":"H","x":1}])");
    EXPECT_EQ(s.custom_games, (CustomGameList{{"G", {"g.exe"}}, {"H", {}}}));
    expect_refused(R"("installed_wrappers":[{"executable":"a","display_name":"b"}])",
                   "missing field `game_dir`");
    expect_refused(R"("installed_wrappers":[["a","b","c"]])",
                   "invalid length 3, expected struct InstalledWrapper with 4 elements");
    s = expect_read(R"("installed_wrappers":[["a","b","c","d"]])");
    EXPECT_EQ(s.installed_wrappers, (WrapperList{{"a", "b", "c", "d"}}));
    // Extra array values: the text road sees trailing characters, the value road a length.
    expect_refused(R"("custom_games":[["x",[],1]])", "trailing characters",
                   "invalid length 3, expected fewer elements in array");
}

TEST(SettingsRead, NestedMaps) {
    auto s = expect_read(R"("game_recording":{"Game.EXE":{}})");
    ASSERT_EQ(s.game_recording.size(), 1u);
    // Reading keeps the key as written. Trimming, lower-casing and dropping entries without
    // overrides are the work of settings_normalise.
    EXPECT_EQ(s.game_recording.begin()->first, "Game.EXE");
    EXPECT_EQ(s.game_recording.begin()->second, GameRecording{});
    s = expect_read(R"("game_recording":{"g.exe":{"fps":null,"quality":"high"}})");
    EXPECT_EQ(s.game_recording.at("g.exe"),
              (GameRecording{"", std::nullopt, Quality::High, std::nullopt}));
    // Every member of a GameRecording has a default, so an empty array is complete. An
    // AutoEventCfg needs its first three members and refuses an array of two.
    s = expect_read(R"("game_recording":{"g.exe":[]})");
    EXPECT_EQ(s.game_recording.at("g.exe"), GameRecording{});
    expect_refused(R"("game_recording":{"g.exe":{"name":null}})",
                   "invalid type: null, expected a string");
    expect_refused(R"("game_recording":null)", "invalid type: null, expected a map");
    expect_refused(R"("game_recording":{"g.exe":1})",
                   "invalid type: integer `1`, expected struct GameRecording");

    s = expect_read(R"("auto_clips_events":{"kill":{"on":true,"before":10,"after":5}})");
    ASSERT_EQ(s.auto_clips_events.size(), 1u);
    EXPECT_EQ(s.auto_clips_events.at("kill"), (AutoEventCfg{true, 10, 5, 0}));
    // An empty map stays empty after reading. The default events are added only when the settings
    // are normalised.
    EXPECT_TRUE(expect_read(R"("auto_clips_events":{})").auto_clips_events.empty());
    expect_refused(R"("auto_clips_events":{"kill":{"on":true,"after":5}})",
                   "missing field `before`");
    expect_refused(R"("auto_clips_events":{"kill":[true,10]})",
                   "invalid length 2, expected struct AutoEventCfg with 4 elements");
    expect_refused(R"("auto_clips_events":[])", "invalid type: sequence, expected a map");
}

TEST(SettingsRead, WholeTextForms) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    // This builds the array form of the whole record. The first element is written as 5 and the
    // loop adds the other 166 in key order, so the last check holds only while the first key's
    // default is 5; a change to that default must be made here as well.
    std::string full = "[5";
    for (std::size_t i = 1; i < 167; ++i) {
        auto v = settings_to_value(settings_default());
        // The index operator needs a Json that can be changed, so a fresh value is made for each
        // key.
        full += "," + json::dump((*v)[std::string(kSettingsKeys[i])]);
    }
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"x", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct Settings at line 1 column 1"},
        {"\"s\"", "invalid type: string \"s\", expected struct Settings at line 1 column 3"},
        {"[]", "invalid length 1, expected struct Settings with 167 elements at line 1 column 2"},
        {"[5,\"F8\"]",
         "invalid length 12, expected struct Settings with 167 elements at line 1 column 8"},
        {doc("") + " x", "trailing characters at line 1 column"},
        {doc("") + " \n\t", ""},
        {"{\"hotkey\":\"F8\",}", "trailing comma at line 1 column 16"},
        {"{\"hotkey\":\"F8\"", "EOF while parsing an object at line 1 column 14"},
        {full + "]", ""},
        {full + ",1]", "trailing characters at line 1 column"},
        {full + ",]", "trailing comma at line 1 column"},
        {full, "EOF while parsing a list at line 1 column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        auto r = from_text(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << r.error();
        } else {
            ASSERT_FALSE(r.ok());
            // The expected text is compared as a prefix, so the cases that stop at "column" leave
            // the exact column open.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
        }
    }
    auto arr = from_text(full + "]");
    ASSERT_TRUE(arr.ok());
    EXPECT_EQ(*arr, settings_default());
}

TEST(SettingsRead, ValueArrayForm) {
    auto defaults = *settings_to_value(settings_default());
    auto array_of = [&](std::size_t n) {
        Json a = Json::array();
        // Elements past the 167 known keys are filled with 1, which allows a length of 168 to be
        // tested.
        for (std::size_t i = 0; i < n; ++i)
            a.push_back(i < 167 ? defaults[std::string(kSettingsKeys[i])] : Json(1));
        return a;
    };
    EXPECT_EQ(settings_from_value(array_of(0)).error(),
              "invalid length 1, expected struct Settings with 167 elements");
    // Nineteen elements reach index 18 and the last required one is at index 19, so 19 is refused
    // and 20 is enough; the remaining elements take their defaults.
    EXPECT_EQ(settings_from_value(array_of(19)).error(),
              "invalid length 19, expected struct Settings with 167 elements");
    auto twenty = settings_from_value(array_of(20));
    ASSERT_TRUE(twenty.ok()) << twenty.error();
    EXPECT_EQ(*twenty, settings_default());
    EXPECT_EQ(settings_from_value(array_of(168)).error(),
              "invalid length 168, expected fewer elements in array");
    EXPECT_EQ(settings_from_value(Json("x")).error(),
              "invalid type: string \"x\", expected struct Settings");
    EXPECT_EQ(settings_from_value(Json(5)).error(),
              "invalid type: integer `5`, expected struct Settings");
}

TEST(SettingsRead, ValueMembersAreVisitedInKeyOrder) {
    Json v = *json::parse_json(doc(""));
    // Both members are wrong and only the first one visited is reported. buffer_seconds sorts
    // before fps, so the order of these two assignments does not matter.
    v["fps"] = "x";
    v["buffer_seconds"] = "y";
    EXPECT_EQ(settings_from_value(v).error(), "invalid type: string \"y\", expected u32");
}

TEST(SettingsRead, NestingLimit) {
    // Set-aside members of a capture target count against the limit of 127 levels:
    // settings, screen_last, choice and then the member's own arrays.
    auto nested = [](int arrays) {
        return doc(R"("screen_last":{"choice":{"kind":"monitor","id":"1","extra":)" +
                   std::string(arrays, '[') + std::string(arrays, ']') + "}}");
    };
    // The three outer levels and 124 arrays make exactly 127 and are accepted; one more array
    // makes 128 and is refused.
    EXPECT_TRUE(from_text(nested(124)).ok()) << from_text(nested(124)).error();
    auto deep = from_text(nested(125));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().substr(0, 24), "recursion limit exceeded");
}

}  // namespace
}  // namespace vantle
