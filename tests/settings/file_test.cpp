// settings.json: the start-up load (broken copies, migrations, re-save) and the save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "core/folders.h"
#include "core/log.h"
#include "settings/record.h"
#include "settings/file_testing.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Runs load_settings and settings_save on real files in a temporary folder, with failures and a
// fixed clock put in through settings_testing::FileOps. A good file is parsed, migrated, repaired
// and written again if that is called for; one that cannot be read or parsed is set aside under a
// settings.broken- name, and the defaults are used. The tests compare the returned record with the
// bytes, names and modes left on disk, the reset note and the log. The fixture gives each test its
// own root and clears the state of the last one. The final test stands outside it, because it
// needs no config folder at all.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first, since a fresh root has none. The stream is a temporary, so the
// file is closed by the end of the statement and can be read at once.
void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Sorted because directory_iterator promises no order, while the tests compare whole lists and
// take back() as the greatest name. A folder that does not exist makes it throw.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Searches the program log held in memory. Text written to stderr alone is not found here, which
// the migration test relies on.
bool log_has(const std::string& text) {
    for (const auto& line : log_ring_snapshot())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vt-settings-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        ::setenv("VANTLE_SANDBOX", root_.c_str(), 1);
        // The resets follow the change of the variable, here and in TearDown, so that no path from
        // another root is used again.
        config_dir_testing::reset_for_tests();
        settings_testing::reset_for_tests();
        log_testing::reset_for_tests();
    }
    void TearDown() override {
        settings_testing::reset_for_tests();
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path dir() const { return root_ / "config" / "vantle"; }
    fs::path file() const { return dir() / "settings.json"; }
    // The broken copies in the folder.
    std::vector<std::string> broken() const {
        std::vector<std::string> out;
        // The prefix has 16 characters and the ending 5, so a size above 21 asks for something
        // between them and leaves out `settings.broken-.json`. The match is case-sensitive, and a
        // folder with a fitting name counts as well.
        for (auto& n : names_in(dir()))
            if (n.rfind("settings.broken-", 0) == 0 && n.size() > 21 &&
                n.substr(n.size() - 5) == ".json")
                out.push_back(n);
        return out;
    }
    // The name of a broken copy is made from this clock, so two loads at one fixed time compete
    // for the same name.
    void fix_time(std::time_t t) {
        settings_testing::FileOps ops;
        ops.now = [t] { return t; };
        settings_testing::set_file_ops(ops);
    }

    fs::path root_;
};

// A missing file is not a broken one: the defaults are returned, nothing is written and no reset
// note is left.
TEST_F(SettingsFileTest, PathAndMissingFile) {
    EXPECT_EQ(*settings_path(), file());
    EXPECT_EQ(load_settings(), settings_default());
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(settings_reset_note());
}

// A file without settings_version counts as version 0, so fps goes from 30 to 60. The buffer of 5
// s is then raised to 15, and the result is saved as version 5.
TEST_F(SettingsFileTest, OldFileIsMigratedNormalisedAndSavedAgain) {
    put(file(),
        R"({"hotkey":"F8","buffer_seconds":5,"output_dir":"","quality":"medium","fps":30})");
    ::testing::internal::CaptureStderr();
    const Settings s = load_settings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.settings_version, 5u);
    EXPECT_EQ(s.fps, 60u);
    EXPECT_EQ(s.buffer_seconds, 15u);
    EXPECT_NE(err.find("[vantle/settings] migrating fps 30 → 60 (settings_version 0 → 1)\n"),
              std::string::npos);
    EXPECT_NE(err.find("[vantle/settings] clamped buffer_seconds 5 → 15 (max 600, or what 2048 MB "
                       "holds at 15000 kbps)\n"),
              std::string::npos);
    // The migration lines are not program-log lines.
    EXPECT_FALSE(log_has("migrating fps"));
    const std::string text = slurp(file());
    EXPECT_EQ(text, settings_file_text(s));
    // Fixes the layout: the version is the first key, two spaces indent it, and the text ends with
    // the brace, without a newline.
    EXPECT_EQ(text.rfind("{\n  \"settings_version\": 5,\n", 0), 0u);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"settings.json"}));
    // `put` made the folder and the file with ordinary modes, so these checks show that the save
    // narrows what it finds, not just what it creates.
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(settings_reset_note());
}

// A migration step applies only to files older than it. An fps of 30 becomes 60 without a version
// but stays at version 1. A microphone volume of 1 becomes 100 in a version 4 file, yet is kept at
// version 5, where nothing is left to migrate and the file is not rewritten.
TEST_F(SettingsFileTest, MigrationsByVersion) {
    const std::string base =
        R"("hotkey":"F8","buffer_seconds":60,"output_dir":"","quality":"medium")";
    struct Case {
        std::string extra;
        std::uint32_t fps, mic_volume;
        bool saved;
    };
    for (const Case& c : std::vector<Case>{
             {R"(,"settings_version":1,"fps":30)", 30, 100, true},
             {R"(,"settings_version":4,"fps":60,"editor_mic_volume":1)", 60, 100, true},
             {R"(,"settings_version":5,"fps":30,"editor_mic_volume":1)", 30, 1, false},
             {R"(,"fps":30,"editor_game_volume":2)", 60, 100, true},
         }) {
        SCOPED_TRACE(c.extra);
        const std::string text = "{" + base + c.extra + "}";
        put(file(), text);
        ::testing::internal::CaptureStderr();
        const Settings s = load_settings();
        (void)::testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.settings_version, 5u);
        EXPECT_EQ(s.fps, c.fps);
        EXPECT_EQ(s.editor_mic_volume, c.mic_volume);
        // `saved` is judged by the bytes: a load that writes the file again leaves a text
        // different from the one put there.
        EXPECT_EQ(slurp(file()) != text, c.saved);
    }
}

TEST_F(SettingsFileTest, RepairAfterMigrationKeepsMemoryAndFileTogether) {
    // At 30 fps the 2160p auto rate allows 429 s; the migration to 60 fps allows 303 s.
    put(file(), R"({"hotkey":"F8","buffer_seconds":600,"output_dir":"","quality":"auto",)"
                R"("max_resolution_height":2160,"fps":30})");
    ::testing::internal::CaptureStderr();
    const Settings s = load_settings();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.fps, 60u);
    // 2048 MB are 16,384,000 kbit, and at 53,911 kbps they last 303.9 s, cut to 303. Settling the
    // length before the migration would have given 429, more than fits at 60 fps.
    EXPECT_EQ(s.buffer_seconds, 303u);
    EXPECT_EQ(slurp(file()), settings_file_text(s));
    EXPECT_NE(
        err.find("clamped buffer_seconds 600 → 303 (max 600, or what 2048 MB holds at 53911 kbps)"),
        std::string::npos);
}

TEST_F(SettingsFileTest, CurrentFileIsNotWrittenAgain) {
    Settings want = settings_default();
    want.hotkey = "F7";
    // Two byte order marks in front: the load skips both, and they are no reason to write, so the
    // file keeps them.
    const std::string text = "\xEF\xBB\xBF\xEF\xBB\xBF" + settings_file_text(want);
    put(file(), text);
    EXPECT_EQ(load_settings(), want);
    EXPECT_EQ(slurp(file()), text);
    // A token generated for the local API alone is no reason to write.
    want.local_api_enabled = true;
    put(file(), settings_file_text(want));
    const Settings s = load_settings();
    EXPECT_EQ(s.local_api_token.size(), 32u);
    EXPECT_EQ(slurp(file()), settings_file_text(want));
    // A new game-state token is.
    want.local_api_enabled = false;
    want.auto_clips_cs2 = true;
    put(file(), settings_file_text(want));
    const Settings g = load_settings();
    // The generated token must also stand in the file, so the whole text is compared with the
    // record that was returned.
    EXPECT_EQ(g.auto_clips_gsi_token.size(), 32u);
    EXPECT_EQ(slurp(file()), settings_file_text(g));
}

// Byte order marks are dropped first, then the content is checked for being empty, all zero or not
// UTF-8, and only then parsed. Spaces and line breaks do not save a file from counting as empty or
// as zero bytes.
TEST_F(SettingsFileTest, CheckedBeforeTheJsonReader) {
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Byte indexes count from 0: in `{"a` followed by FF the bad byte has index 3. Columns count
    // from 1 and without the mark, so the 2 in ` [1,2]` stands at column 5. An array is read by
    // position: 1 passes as the first field, and 2 fails where a string is due.
    for (const Case& c : std::vector<Case>{
             {"\xEF\xBB\xBF", "the file is empty"},
             {"\xEF\xBB\xBF\xEF\xBB\xBF \n\t", "the file is empty"},
             {"", "the file is empty"},
             {std::string(4096, '\0'), "the file holds only zero bytes"},
             {std::string("\n\0 \0", 4), "the file holds only zero bytes"},
             {"{\"a\xFF", "not text: invalid utf-8 sequence of 1 bytes from index 3"},
             {"{\"\xE2\x82", "not text: incomplete utf-8 byte sequence from index 2"},
             {"\xED\xA0\x80", "not text: invalid utf-8 sequence of 1 bytes from index 0"},
             {"\xF0\x90\x41", "not text: invalid utf-8 sequence of 2 bytes from index 0"},
             {"{\"hotkey\":", "EOF while parsing a value at line 1 column 10"},
             {"\xEF\xBB\xBF [1,2]",
              "invalid type: integer `2`, expected a string at line 1 column 5"},
         }) {
        auto r = settings_testing::parse_file_bytes(c.bytes);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(SettingsFileTest, BrokenFileIsKeptAsideAndNoted) {
    fix_time(1767225600);  // one fixed second for both loads
    put(file(), "{\"hotkey\":");
    EXPECT_EQ(load_settings(), settings_default());
    auto kept = broken();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(settings\.broken-\d{8}-\d{6}\.json)")))
        << kept[0];
    EXPECT_EQ(slurp(dir() / kept[0]), "{\"hotkey\":");
    // The broken file was moved, not copied, and the load does not put a file of defaults in its
    // place.
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(settings_reset_note(), kept[0]);
    EXPECT_TRUE(log_has("settings: " + file().string() +
                        " could not be read (EOF while parsing a value at line 1 column 10); "
                        "starting from the defaults, the old file is kept as " +
                        kept[0]));
    // The same second again: the next free name.
    put(file(), "[1,2]");
    (void)load_settings();
    kept = broken();
    ASSERT_EQ(kept.size(), 2u);
    // `-` sorts before `.`, so the suffixed copy of the second load comes first in the list and
    // the plain name of the first load second. Cutting the five characters of `.json` and adding
    // `-1.json` turns one into the other.
    EXPECT_EQ(kept[0], kept[1].substr(0, kept[1].size() - 5) + "-1.json");
}

TEST_F(SettingsFileTest, PruneKeepsTheFiveNamesThatSortLast) {
    fs::create_directories(dir());
    const std::vector<std::string> names = {
        "settings.broken-20250101-120000.json",   "settings.broken-20250101-120000-1.json",
        "settings.broken-20250101-120000-2.json", "settings.broken-20250102-000000.json",
        "settings.broken-20250103-000000.json",   "settings.broken-.json",
        "settings.broken-20250104-000000.json"};
    for (const auto& n : names) put(dir() / n, "x");
    // These differ from the pattern in case or lack the rest of the name, so pruning must leave
    // them alone however old they look.
    for (const auto& n : {"Settings.broken-20250101-120000.json",
                          "settings.broken-20250101-120000.JSON", "settings.broken"})
        put(dir() / n, "keep");
    // Six of the names pass broken(), one too many. The one that sorts first, ending in
    // `-120000-1.json`, has to go.
    prune_broken_settings_files(dir());
    // "-" sorts before ".": the plain name of a second is its newest.
    EXPECT_EQ(broken(), (std::vector<std::string>{
                            "settings.broken-20250101-120000-2.json",
                            "settings.broken-20250101-120000.json",
                            "settings.broken-20250102-000000.json",
                            "settings.broken-20250103-000000.json",
                            "settings.broken-20250104-000000.json",
                        }));
    EXPECT_TRUE(fs::exists(dir() / "Settings.broken-20250101-120000.json"));
    EXPECT_TRUE(fs::exists(dir() / "settings.broken-20250101-120000.JSON"));
    EXPECT_TRUE(fs::exists(dir() / "settings.broken"));
    // A folder with a matching name cannot be deleted; that is passed over.
    fs::create_directories(dir() / "settings.broken-00000000-000000.json");
    put(dir() / "settings.broken-20250105-000000.json", "x");
    prune_broken_settings_files(dir());
    EXPECT_TRUE(fs::exists(dir() / "settings.broken-00000000-000000.json"));
    // Seven names passed before this call. The folder stays and one file goes, the one ending in
    // `-120000-2.json`, which leaves six.
    EXPECT_EQ(broken().size(), 6u);
    // A folder that does not exist is passed over; a throw here would fail the test.
    prune_broken_settings_files(root_ / "no-such-folder");
}

// The load prunes by itself after setting a file aside. The five old names need only sort, so a
// day 00 will do. The new copy carries the current time, sorts last and pushes out the first.
TEST_F(SettingsFileTest, SixthBrokenCopyPrunesTheOldest) {
    for (int i = 0; i < 5; ++i)
        put(dir() / ("settings.broken-2024010" + std::to_string(i) + "-000000.json"), "x");
    put(file(), std::string(10, '\0'));
    (void)load_settings();
    const auto kept = broken();
    EXPECT_EQ(kept.size(), 5u);
    EXPECT_FALSE(fs::exists(dir() / "settings.broken-20240100-000000.json"));
    EXPECT_EQ(*settings_reset_note(), kept.back());
}

// Reading fails but renaming still works, so the file is set aside unread and its content survives
// byte for byte.
TEST_F(SettingsFileTest, UnreadableFileIsTreatedLikeABrokenOne) {
    // Root ignores permission bits, so the refusal comes through the seam.
    const std::string secret = settings_file_text(settings_default());
    put(file(), secret);
    settings_testing::FileOps ops;
    // Only the read is replaced; operations left unset go on as usual, which is how the file can
    // still be moved.
    ops.read = [](const fs::path&) -> Result<std::string> {
        return Err("Permission denied (os error 13)");
    };
    settings_testing::set_file_ops(ops);
    EXPECT_EQ(load_settings(), settings_default());
    const auto kept = broken();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(dir() / kept[0]), secret);
    EXPECT_EQ(settings_reset_note(), kept[0]);
    EXPECT_TRUE(
        log_has("could not be read (Permission denied (os error 13)); starting from the "
                "defaults, the old file is kept as " +
                kept[0]));
    // The next save writes a fresh file; the old one is still aside.
    ASSERT_TRUE(settings_save(settings_default()).ok());
    EXPECT_EQ(slurp(dir() / kept[0]), secret);
}

// Setting a file aside has two ways. If the rename is refused, a copy is made and the original
// stays where it was, so both hold the same bytes. If the copy fails too, nothing is kept and the
// note names settings.json itself.
TEST_F(SettingsFileTest, RenameRefusedThenCopyThenNothing) {
    put(file(), "nope");
    settings_testing::FileOps ops;
    ops.rename = [](const fs::path&, const fs::path&) -> Status {
        return Err("Operation not permitted (os error 1)");
    };
    settings_testing::set_file_ops(ops);
    (void)load_settings();
    auto kept = broken();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(slurp(dir() / kept[0]), "nope");
    EXPECT_EQ(slurp(file()), "nope");
    EXPECT_EQ(settings_reset_note(), kept[0]);

    settings_testing::reset_for_tests();
    // Removes the first copy, so that an empty broken() speaks for the second load alone. `ops`
    // still refuses the rename, and with the copy refused as well no way is left.
    fs::remove(dir() / kept[0]);
    ops.copy = [](const fs::path&, const fs::path&) -> Status { return Err("Input/output error"); };
    settings_testing::set_file_ops(ops);
    (void)load_settings();
    EXPECT_TRUE(broken().empty());
    EXPECT_EQ(settings_reset_note(), std::optional<std::string>("settings.json"));
    EXPECT_TRUE(log_has("the old file is kept as nothing (it could not be moved)"));
}

TEST_F(SettingsFileTest, SaveMakesThePrivateFolderAndFile) {
    ASSERT_TRUE(settings_save(settings_default()).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The save also creates the folder above its own, and that one has to be closed to others too.
    ASSERT_EQ(::stat((root_ / "config").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(file()), settings_file_text(settings_default()));
}

// Covers three promises of a save: the caller's record stays as it was while a repaired copy is
// written, saves running at once do not mix, and a failed write leaves the old text.
TEST_F(SettingsFileTest, SaveWritesANormalisedCopyAtomically) {
    Settings s;
    s.buffer_seconds = 5;
    ASSERT_TRUE(settings_save(s).ok());
    EXPECT_EQ(s.buffer_seconds, 5u);  // the caller's record is not touched
    auto back = settings_from_json_text(slurp(file()));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->buffer_seconds, 15u);
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"settings.json"}));

    // Overlapping saves never leave a torn file or a temporary one behind.
    std::vector<std::thread> threads;
    // Which of the twenty saves comes last is open, so nothing is said about the winner. The file
    // must parse as a whole, and no second name may remain in the folder.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i] {
            Settings t;
            t.hotkey = "F" + std::to_string(i + 1);
            t.custom_games.assign(50, CustomGame{"G" + std::to_string(i), {"g.exe"}});
            // ASSERT_TRUE leaves only the lambda, so a failed save ends this thread's loop and the
            // joins below still run.
            for (int k = 0; k < 5; ++k) ASSERT_TRUE(settings_save(t).ok());
        });
    for (auto& t : threads) t.join();
    auto last = settings_from_json_text(slurp(file()));
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(names_in(dir()), (std::vector<std::string>{"settings.json"}));

    // A failed write leaves the file as it was.
    const std::string before = slurp(file());
    settings_testing::FileOps ops;
    ops.write = [](const fs::path&, std::string_view) -> Status {
        return Err("No space left on device (os error 28)");
    };
    settings_testing::set_file_ops(ops);
    auto failed = settings_save(settings_default());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    EXPECT_EQ(slurp(file()), before);
}

// The missing version and the short buffer both call for a re-save, which is refused here. The
// load still returns the repaired record, and since the file keeps its old text, the next load has
// the same work to do.
TEST_F(SettingsFileTest, FailedResaveAtLoadIsIgnored) {
    put(file(),
        R"({"hotkey":"F8","buffer_seconds":5,"output_dir":"","quality":"medium","fps":60})");
    const std::string before = slurp(file());
    settings_testing::FileOps ops;
    ops.write = [](const fs::path&, std::string_view) -> Status {
        return Err("Read-only file system");
    };
    settings_testing::set_file_ops(ops);
    ::testing::internal::CaptureStderr();
    const Settings s = load_settings();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.buffer_seconds, 15u);
    EXPECT_EQ(s.settings_version, 5u);
    EXPECT_EQ(slurp(file()), before);
}

TEST(SettingsFileNoRoot, NoConfigFolder) {
    ::unsetenv("VANTLE_SANDBOX");
    // The values are copied because a pointer from getenv may not outlive a change to the
    // environment. Later the pointers serve only to tell whether a variable was set.
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string saved_xdg = xdg ? xdg : "";
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    config_dir_testing::reset_for_tests();
    // A config folder may still be found without the two variables; the checks make sense only
    // when none is.
    if (!config_dir_path().ok()) {
        EXPECT_EQ(settings_path().error(), "no config dir");
        EXPECT_EQ(settings_save(settings_default()).error(), "no config dir");
        EXPECT_EQ(load_settings(), settings_default());
    }
    // Put back only if it was set before, since an empty variable is not the same as a missing
    // one. The reset afterwards lets later tests look up the folder afresh.
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    config_dir_testing::reset_for_tests();
}

}  // namespace
}  // namespace vantle
