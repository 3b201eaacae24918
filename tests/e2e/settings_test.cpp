// The settings file and commands through the real daemon.
#include "settings/record.h"

#include <gtest/gtest.h>

#include <regex>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Checks how the daemon loads, repairs and saves its settings file. Where a test needs a file, it
// is written under a fresh root before the daemon starts, because loading, migration and setting a
// broken file aside are done by the time daemon-ready arrives. The results are then compared in
// several places that must agree: the file on disk, command replies, events and the log.
fs::path settings_file(const fs::path& root) {
    return root / "config" / "vantle" / "settings.json";
}

// Names start with a common prefix followed by date and time, so sorting them by name also puts
// the oldest first. Throws when the settings folder does not exist.
std::vector<std::string> broken_copies(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(settings_file(root).parent_path())) {
        const std::string n = e.path().filename().string();
        if (n.rfind("settings.broken-", 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The caller keeps the folder: a TempDir declared before the daemon outlives it.
Daemon::Options at_root(const fs::path& root) {
    Daemon::Options o;
    o.root = root;
    return o;
}

TEST(SettingsE2E, OldFileIsMigratedAndSavedAtStart) {
    TempDir root;
    // No settings_version here, which counts as version 0.
    write_file(settings_file(root.path()),
               R"({"hotkey":"F8","buffer_seconds":5,"output_dir":"","quality":"medium","fps":30})");
    Daemon d(at_root(root.path()));
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const std::string text = read_file(settings_file(root.path()));
    EXPECT_EQ(text.rfind("{\n  \"settings_version\": 5,\n  \"hotkey\": \"F8\",\n", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    auto saved = settings_from_json_text(text);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->fps, 60u);
    EXPECT_EQ(saved->buffer_seconds, 15u);
    EXPECT_EQ(text, settings_file_text(*saved));  // declaration order, the file's layout
    EXPECT_TRUE(d.wait_stderr("[vantle/settings] migrating fps 30 → 60 (settings_version 0 → 1)"));
    EXPECT_TRUE(d.wait_stderr("[vantle/settings] clamped buffer_seconds 5 → 15"));

    auto reply = d.request(1, "get_settings");
    ASSERT_EQ(reply["ok"], true) << json::dump(reply);
    // The file held five settings, the reply holds the whole record.
    EXPECT_EQ(reply["data"].size(), 167u);
    EXPECT_EQ(reply["data"]["fps"], 60);
    EXPECT_EQ(reply["data"]["buffer_seconds"], 15);
    // The channel writes the object with its keys sorted.
    std::string raw;
    // The raw text is needed, as a parsed object would not show the order written. Searching for
    // "id":1 is enough while a single request has been sent.
    for (const auto& line : d.stdout_lines())
        if (line.find("\"id\":1") != std::string::npos) raw = line;
    EXPECT_EQ(raw.rfind(R"({"data":{"always_allow_hotkey_helper":false,"app_icon":"dark",)", 0), 0u)
        << raw.substr(0, 120);
}

TEST(SettingsE2E, BrokenFileIsKeptAsideAndOnlyFiveCopiesStay) {
    TempDir root;
    const fs::path dir = settings_file(root.path()).parent_path();
    // Five copies exist already, 20200101 to 20200105; the new one makes six, so the oldest goes
    // and 20200102 comes first.
    for (int i = 1; i <= 5; ++i)
        write_file(dir / ("settings.broken-2020010" + std::to_string(i) + "-000000.json"), "old");
    // Cut off after 10 characters, which is the column the log line names.
    write_file(settings_file(root.path()), R"({"hotkey":)");
    Daemon d(at_root(root.path()));
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const auto copies = broken_copies(root.path());
    ASSERT_EQ(copies.size(), 5u);
    EXPECT_EQ(copies.front(), "settings.broken-20200102-000000.json");
    EXPECT_TRUE(
        std::regex_match(copies.back(), std::regex(R"(settings\.broken-\d{8}-\d{6}\.json)")));
    EXPECT_EQ(read_file(dir / copies.back()), R"({"hotkey":)");
    // The broken file is moved aside and no new one takes its place; the defaults are only in
    // memory.
    EXPECT_FALSE(fs::exists(settings_file(root.path())));
    EXPECT_TRUE(d.wait_stderr("settings: " + settings_file(root.path()).string() +
                              " could not be read (EOF while parsing a value at line 1 column 10);"
                              " starting from the defaults, the old file is kept as " +
                              copies.back()));
    auto reply = d.request(1, "get_settings");
    ASSERT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["data"], *settings_to_value(settings_default()));
}

TEST(SettingsE2E, UnreadableBytesStartOnDefaults) {
    // Zero bytes, a doubled byte order mark and invalid UTF-8 inside a key. The count constructor
    // is needed for the zeros, since a plain literal would end at the first.
    for (const std::string& bytes : {std::string(64, '\0'), std::string("\xEF\xBB\xBF\xEF\xBB\xBF"),
                                     std::string("{\"a\xFF\":1}")}) {
        TempDir root;
        write_file(settings_file(root.path()), bytes);
        Daemon d(at_root(root.path()));
        auto ready = d.wait_event("daemon-ready");
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["payload"]["buffer_seconds"], 60);
        const auto copies = broken_copies(root.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(read_file(settings_file(root.path()).parent_path() / copies[0]), bytes);
    }
}

TEST(SettingsE2E, SaveSettingsCases) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path file = settings_file(d.root());

    // A number given as text is refused, not converted.
    auto r = d.request(1, "save_settings", {{"settings", {{"fps", "60"}}}});
    EXPECT_EQ(r["error"], "invalid settings: invalid type: string \"60\", expected u32");
    EXPECT_FALSE(fs::exists(file));
    // Of two unknown names the error gives aaa, though zzz is written first.
    r = d.request(2, "save_settings", {{"settings", {{"zzz", 1}, {"aaa", 1}}}});
    EXPECT_EQ(r["error"], "unknown setting: aaa");
    r = d.request(3, "save_settings", {{"settings", {{"hotkey", "a+b"}}}});
    EXPECT_EQ(r["error"], "The save key (a+b) cannot be used: more than one main key in 'a+b'");
    r = d.request(4, "save_settings");
    EXPECT_EQ(r["error"], "save_settings needs a settings object");
    r = d.request(5, "save_settings", {{"settings", {{"chime_preset", 2}}}});
    EXPECT_EQ(r["error"], "invalid settings: invalid type: integer `2`, expected a string");
    EXPECT_FALSE(fs::exists(file));

    // Values of the right type but out of range or unknown are corrected, not refused: 5 becomes
    // 15 and beep becomes default.
    r = d.request(6, "save_settings",
                  {{"settings", {{"buffer_seconds", 5}, {"chime_preset", "beep"}}}});
    ASSERT_EQ(r["ok"], true) << json::dump(r);
    EXPECT_EQ(r["data"]["buffer_seconds"], 15);
    EXPECT_EQ(r["data"]["chime_preset"], "default");
    auto changed = d.wait_event("settings-changed");
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["payload"], r["data"]);
    EXPECT_EQ((*changed)["payload"].size(), 167u);
    auto on_disk = settings_from_json_text(read_file(file));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(on_disk->buffer_seconds, 15u);
    EXPECT_EQ(d.request(7, "get_settings")["data"], r["data"]);
    // The running daemon reports the new value without a restart.
    EXPECT_EQ(d.request(8, "status")["data"]["buffer_seconds"], 15);
}

}  // namespace
}  // namespace vantle::testing
