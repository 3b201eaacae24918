// The settings record, its defaults, its two written forms and the copy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.h"
#include "settings/record.h"

namespace vantle {
namespace {

using json::Json;

// settings_match_key answers a key's index, or 167, the size of the table, when nothing matches,
// so a caller has to rule out 167 before indexing with the result. The fixed positions sit at the
// start, inside and at the end, so a field added or dropped ahead of one of them shows up by its
// index as well as by the count.
TEST(SettingsRecord, KeyTableHas167UniqueKeysInDeclarationOrder) {
    ASSERT_EQ(kSettingsKeys.size(), 167u);
    EXPECT_EQ(kSettingsKeys[0], "settings_version");
    EXPECT_EQ(kSettingsKeys[1], "hotkey");
    EXPECT_EQ(kSettingsKeys[12], "buffer_seconds");
    EXPECT_EQ(kSettingsKeys[148], "auto_clips_events");
    EXPECT_EQ(kSettingsKeys[166], "auto_update_on_launch");
    for (std::size_t i = 0; i < kSettingsKeys.size(); ++i) {
        // A key listed twice could match only one of its two positions, and the other would fail
        // here; this is what proves the keys unique.
        EXPECT_EQ(settings_match_key(kSettingsKeys[i]), i) << kSettingsKeys[i];
    }
    // Exact, case-sensitive, no trimming: anything else is no field.
    for (std::string_view other : {"Hotkey", "fps ", "", "FPS", "auto_update_on_launchx"})
        EXPECT_EQ(settings_match_key(other), 167u) << other;
}

TEST(SettingsRecord, Defaults) {
    const Settings s = settings_default();
    EXPECT_EQ(s.settings_version, 5u);
    EXPECT_EQ(s.hotkey, "F8");
    EXPECT_EQ(s.screenshot_hotkey, "F9");
    EXPECT_EQ(s.max_resolution_height, std::optional<std::uint32_t>(1080));
    // An empty optional is a value of its own: both written forms keep such a key and give it
    // null, rather than leaving it out.
    EXPECT_FALSE(s.retention_days);
    EXPECT_FALSE(s.max_disk_usage_gb);
    EXPECT_FALSE(s.screen_last);
    EXPECT_FALSE(s.overlay_monitor);
    EXPECT_EQ(s.watermark_anchor_x, 1.0f);
    EXPECT_EQ(s.watermark_anchor_y, 1.0f);
    EXPECT_EQ(s.microphone_gate_db, -45);
    // A default record already carries the full event table, so an empty map is a changed setting
    // and not the default.
    EXPECT_EQ(s.auto_clips_events.size(), 46u);
    // Enums hold their first word except these four.
    EXPECT_EQ(s.quality, Quality::Medium);
    EXPECT_EQ(s.overlay_position, Corner::BottomRight);
    EXPECT_EQ(s.input_overlay_position, Corner::BottomLeft);
    EXPECT_EQ(s.webcam_quality, WebcamQuality::P720);
    EXPECT_EQ(s.clip_name_date_format, ClipDateFormat::Ymd);
    EXPECT_EQ(s.default_share_visibility, ShareVisibility::Public);
    EXPECT_EQ(s.overlay_art, OverlayArt::Color);
    EXPECT_EQ(s.input_overlay_visibility, InputOverlayVisibility::OnPress);
    EXPECT_EQ(s.input_overlay_show, InputOverlayShow::Both);
    EXPECT_EQ(s.screenshot_format, ScreenshotFormat::Png);
    EXPECT_EQ(s.chime_preset, ChimePreset::Default);
    EXPECT_EQ(s.theme_preset, ThemePreset::Violet);
    EXPECT_EQ(s.theme_mode, ThemeMode::Dark);
}

TEST(SettingsRecord, EnumWordsInVariantOrder) {
    EXPECT_EQ(enum_word(Quality::Custom), "custom");
    EXPECT_EQ(enum_word(Corner::TopRight), "top-right");
    EXPECT_EQ(enum_word(WebcamQuality::P1080), "1080p");
    EXPECT_EQ(enum_word(ChimePreset::Custom), "custom");
    EXPECT_EQ(EnumWords<ChimePreset>::words().size(), 13u);
    // `mono` is in two lists with different values.
    EXPECT_EQ(enum_from_word<ThemePreset>("mono"), ThemePreset::Mono);
    EXPECT_EQ(static_cast<int>(*enum_from_word<ThemePreset>("mono")), 3);
    EXPECT_EQ(static_cast<int>(*enum_from_word<OverlayArt>("mono")), 1);
    // Matching is exact, and an unknown word gives an empty optional instead of falling back to
    // the first value.
    EXPECT_FALSE(enum_from_word<ThemeMode>("Dark"));
    EXPECT_EQ(quality_to_json(Quality::Ultra), Json("ultra"));
    EXPECT_EQ(overlay_corner_to_json(Corner::BottomLeft), Json("bottom-left"));
}

TEST(AutoClipEvents, DefaultTable) {
    const AutoEventMap m = default_auto_clips_events();
    ASSERT_EQ(m.size(), 46u);
    std::vector<std::string> keys;
    // The map iterates in key order, so the positions checked below are alphabetical and do not
    // follow the order of kAutoEventNames.
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys[0], "cs2_ace");
    EXPECT_EQ(keys[1], "cs2_blind");
    EXPECT_EQ(keys[2], "cs2_headshot");
    EXPECT_EQ(keys.back(), "wt_multikill");
    // The four values are on, before, after and min: this entry is on, with before 10, after 3 and
    // min 2.
    EXPECT_EQ(m.at("cs2_multikill"), (AutoEventCfg{true, 10, 3, 2}));
    EXPECT_EQ(m.at("cs2_kill"), (AutoEventCfg{false, 6, 2, 0}));
    EXPECT_EQ(m.at("steam_achievement"), (AutoEventCfg{true, 15, 3, 0}));
    std::vector<std::string> with_min;
    for (const auto& [k, v] : m)
        if (v.min != 0) with_min.push_back(k);
    // Only the four multikill entries have a min other than 0; a new event with a min has to be
    // added to this list, in key order.
    EXPECT_EQ(with_min, (std::vector<std::string>{"cs2_multikill", "dota2_multikill",
                                                  "lol_multikill", "wt_multikill"}));
    // Names and default values are looked up by the same index, so both must change together: 30
    // is rl_goal and also its {true, 8, 4, 0}.
    EXPECT_EQ(kAutoEventNames[30], "rl_goal");
    EXPECT_EQ(default_auto_event_cfg(30), (AutoEventCfg{true, 8, 4, 0}));
}

TEST(SettingsValue, DefaultRecordHasAll167KeysSorted) {
    auto v = settings_to_value(settings_default());
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->is_object());
    EXPECT_EQ(v->size(), 167u);
    // The JSON value sorts its keys, so the first and last are alphabetical here, while the
    // settings file starts with settings_version and ends with auto_update_on_launch.
    EXPECT_EQ(v->begin().key(), "always_allow_hotkey_helper");
    EXPECT_EQ(std::prev(v->end()).key(), "wrapper_dismissed_games");
    EXPECT_EQ((*v)["max_resolution_height"], Json(1080));
    EXPECT_TRUE((*v)["retention_days"].is_null());
    EXPECT_TRUE((*v)["screen_last"].is_null());
    EXPECT_EQ((*v)["microphone_gate_db"], Json(-45));
    EXPECT_EQ((*v)["quality"], Json("medium"));
    EXPECT_EQ(json::dump((*v)["auto_clips_events"]["cs2_multikill"]),
              R"({"after":3,"before":10,"min":2,"on":true})");
}

TEST(SettingsValue, FloatsAreTheirDoubleOrNull) {
    Settings s;
    s.watermark_anchor_x = 0.9f;
    s.watermark_anchor_y = std::numeric_limits<float>::quiet_NaN();
    auto v = settings_to_value(s);
    ASSERT_TRUE(v.ok());
    // The float is widened to a double and printed in full, which exposes the rounding of 0.9f.
    // The settings file writes the same field as 0.9, so the two forms must not be compared as
    // text.
    EXPECT_EQ(json::dump((*v)["watermark_anchor_x"]), "0.8999999761581421");
    // JSON has no NaN, so the value turns into null and the conversion still succeeds.
    EXPECT_TRUE((*v)["watermark_anchor_y"].is_null());
    EXPECT_EQ(json::dump(settings_to_value(Settings{})->at("watermark_anchor_x")), "1.0");
}

TEST(SettingsValue, RegionTargetIsWrittenSorted) {
    Settings s;
    s.screen_last = Remembered{Choice::region("7", 10, 20, 640, 480), 42};
    auto v = settings_to_value(s);
    ASSERT_TRUE(v.ok());
    // Sorting reaches into nested objects too, which puts h before id and kind. The file form
    // keeps kind first.
    EXPECT_EQ(json::dump((*v)["screen_last"]),
              R"({"choice":{"h":480,"id":"7","kind":"region","w":640,"x":10,"y":20},"pid":42})");
}

TEST(SettingsFile, LayoutOfTheDefaultRecord) {
    const std::string text = settings_file_text(settings_default());
    const std::string head = "{\n  \"settings_version\": 5,\n  \"hotkey\": \"F8\",\n  \"";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = "\n  \"beta_channel\": false,\n  \"auto_update_on_launch\": true\n}";
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap round
    // and substr would throw instead of failing the test.
    ASSERT_GT(text.size(), tail.size());
    // The tail ends at the closing brace, so the file has no newline after it.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NE(text.find("\n  \"max_resolution_height\": 1080,\n"), std::string::npos);
    EXPECT_NE(text.find("\n  \"retention_days\": null,\n"), std::string::npos);
    // An empty list or map stays on its own key's line and is not opened over two lines.
    EXPECT_NE(text.find("\n  \"custom_games\": [],\n  \"game_recording\": {},\n"),
              std::string::npos);
    EXPECT_NE(text.find("\n  \"watermark_anchor_x\": 1.0,\n"), std::string::npos);
    // Auto-clip entries: keys in byte order, members on, before, after, min.
    EXPECT_NE(text.find("  \"auto_clips_events\": {\n    \"cs2_ace\": {\n      \"on\": true,\n"
                        "      \"before\": 15,\n      \"after\": 4,\n      \"min\": 0\n    },\n"),
              std::string::npos);
    // Members appear in declaration order.
    std::size_t at = 0;
    for (auto key : kSettingsKeys) {
        // Each search starts at the previous hit, so a key written too early is not found any
        // more. The newline and exactly two spaces restrict the match to top-level members, since
        // nested ones are indented by four or more.
        const std::size_t found = text.find("\n  \"" + std::string(key) + "\": ", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }
}

TEST(SettingsFile, NestedValuesStringsAndFloats) {
    Settings s;
    s.custom_games = {CustomGame{"Fake Game", {"fake.exe", "Fake"}}};
    // The empty quality is written as null but the height 0 as 0, so the file keeps "not set" and
    // zero apart.
    s.game_recording["game.exe"] = GameRecording{"Game", 120, std::nullopt, 0};
    s.installed_wrappers = {InstalledWrapper{"g.exe", "/games/g", "G", "2025-01-01"}};
    s.screen_last = Remembered{Choice::window("99"), 7};
    s.hotkey = "a\"b\\c\n\x01\x7f é";
    s.watermark_anchor_x = 0.9f;
    s.watermark_anchor_y = 0.25f;
    const std::string text = settings_file_text(s);
    EXPECT_NE(text.find("  \"hotkey\": \"a\\\"b\\\\c\\n\\u0001\x7f é\",\n"), std::string::npos);
    EXPECT_NE(text.find("  \"custom_games\": [\n    {\n      \"name\": \"Fake Game\",\n"
                        "      \"executables\": [\n        \"fake.exe\",\n        \"Fake\"\n"
                        "      ]\n    }\n  ],\n"),
              std::string::npos);
    EXPECT_NE(text.find("  \"game_recording\": {\n    \"game.exe\": {\n      \"name\": \"Game\",\n"
                        "      \"fps\": 120,\n      \"quality\": null,\n"
                        "      \"max_resolution_height\": 0\n    }\n  },\n"),
              std::string::npos);
    EXPECT_NE(text.find("  \"screen_last\": {\n    \"choice\": {\n      \"kind\": \"window\",\n"
                        "      \"id\": \"99\"\n    },\n    \"pid\": 7\n  },\n"),
              std::string::npos);
    EXPECT_NE(text.find("\"watermark_anchor_x\": 0.9,"), std::string::npos);
    EXPECT_NE(text.find("\"watermark_anchor_y\": 0.25,"), std::string::npos);
    // The file reads back as the same record.
    auto back = settings_from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    // Equality takes in the floats, so the short text 0.9 has to come back as exactly the float
    // 0.9f.
    EXPECT_EQ(*back, s);
}

TEST(SettingsFile, ShortSinglePrecisionText) {
    struct Case {
        float v;
        const char* text;
    };
    for (const Case& c :
         {Case{0.0f, "0.0"}, Case{1.0f, "1.0"}, Case{0.1f, "0.1"}, Case{0.0001f, "0.0001"},
          Case{1e-7f, "1e-7"}, Case{1.5e-7f, "1.5e-7"}, Case{0.33333334f, "0.33333334"}}) {
        Settings s;
        s.watermark_anchor_x = c.v;
        const std::string text = settings_file_text(s);
        // The comma closes the number; without it, 0.1 would also be found at the start of a
        // longer text such as 0.10000000149.
        EXPECT_NE(text.find(std::string("\"watermark_anchor_x\": ") + c.text + ","),
                  std::string::npos)
            << c.text;
        auto back = settings_from_json_text(text);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->watermark_anchor_x, c.v);
    }
    Settings s;
    // Infinity is written as null like NaN, so it cannot be recovered from the file and gets no
    // read-back check.
    s.watermark_anchor_x = std::numeric_limits<float>::infinity();
    EXPECT_NE(settings_file_text(s).find("\"watermark_anchor_x\": null,"), std::string::npos);
}

TEST(SettingsCopy, IsIndependent) {
    Settings a;
    a.custom_games = {CustomGame{"A", {"a.exe"}}};
    a.installed_wrappers = {InstalledWrapper{"a", "b", "c", "d"}};
    Settings b = clone_settings(a);
    // Changes a list inside a list element: if the copy shared that inner storage, a's list would
    // grow to 2 as well.
    b.custom_games[0].executables.push_back("b.exe");
    b.installed_wrappers.clear();
    b.auto_clips_events.clear();
    EXPECT_EQ(a.custom_games[0].executables.size(), 1u);
    EXPECT_EQ(a.installed_wrappers.size(), 1u);
    EXPECT_EQ(a.auto_clips_events.size(), 46u);
    EXPECT_EQ(clone_installed_wrappers(a.installed_wrappers), a.installed_wrappers);
}

}  // namespace
}  // namespace vantle
