// Clip names, sidecar paths, the output folders, the clip path gate and the game
// sidecar.
#include <gtest/gtest.h>

#include "game_fixes/catalog.h"

#include "e2e/harness.h"
#include "library/clip_paths.h"
#include "library/game_names.h"
#include "library/unicode_lower.h"
#include "util/text.h"

namespace vantle {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Checks the rules for clip names and sidecar paths, then the output folders, the gate that turns
// a chosen path into a real clip path, and the game sidecar with its renames. The name tests work
// mostly on plain text. The Gate fixture builds real files and links, because the gate judges what
// a path leads to and answers with that. The last tests store a game by a clip, read it back, and
// look names up in the shared rename catalog.
TEST(ClipNames, ExtensionCameraAndTrimRules) {
    EXPECT_TRUE(is_clip_name("a.mp4"));
    EXPECT_TRUE(is_clip_name("a.MP4"));
    EXPECT_TRUE(is_clip_name("a.b.Mp4"));
    EXPECT_TRUE(is_clip_name("..mp4"));  // the stem is "."
    for (const char* n : {".mp4", "a.mp4.bak", "a", "a.mp", "a.mp4 ", "a.cam.mp4", "A.Cam.MP4", ".cam.mp4"})
        EXPECT_FALSE(is_clip_name(n)) << n;
    // The ".cam" must be a suffix of the stem in the file name itself; "dir/cam.mp4" has a stem
    // that is just "cam".
    EXPECT_TRUE(is_camera_sidecar("dir/x.CAM.mp4"));
    EXPECT_FALSE(is_camera_sidecar("dir/cam.mp4"));
    EXPECT_FALSE(is_camera_sidecar("dir/x.cam.mov"));
    EXPECT_FALSE(is_camera_sidecar(".."));

    EXPECT_EQ(strip_trim_suffix("Ace (trim)"), "Ace");
    EXPECT_EQ(strip_trim_suffix("Ace (trim 12)"), "Ace");
    // One suffix is taken off per call, from the end, so a trim of a trim keeps the inner mark. A
    // number must follow the blank after "trim", or the text stays as it is.
    EXPECT_EQ(strip_trim_suffix("Ace (trim) (trim 2)"), "Ace (trim)");
    for (const char* s : {"Ace (trim x)", "Ace (trim )", "Ace (trim) 2", "Ace (trimmed)"})
        EXPECT_EQ(strip_trim_suffix(s), s);
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Clips\\a.mp4"), "C:\\Clips\\a.mp4");
    // Cutting the prefix here would leave "UNC\x", which no longer names the network path, so such
    // paths are kept whole.
    EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\x"), "\\\\?\\UNC\\x");
    EXPECT_EQ(strip_verbatim_prefix("/home/a.mp4"), "/home/a.mp4");
}

TEST(ClipNames, SidecarSetKeepsTheWholeStem) {
    // Just the last extension is replaced. If the stem were cut at its first dot, x.y.MP4 and
    // x.z.MP4 would share their sidecars.
    const auto paths = clip_sidecar_paths("/c/x.y.MP4");
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.native());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "/c/x.y.jpg", "/c/x.y.inputs.json", "/c/x.y.share.json", "/c/x.y.cam.mp4",
                         "/c/x.y.cam.json", "/c/x.y.captions.json", "/c/x.y.moment.json",
                         "/c/x.y.auto.json", "/c/x.y.marks.json", "/c/x.y.star", "/c/x.y.vantle-game",
                         "/c/x.y.audio.json"}));
    // A stem that is not text has no audio.json entry.
    EXPECT_EQ(clip_sidecar_paths("/c/\xff.mp4").size(), 11u);
}

TEST(ClipNames, ClipsOfAStemInEveryLetterCaseOfTheExtension) {
    TempDir t;
    write_file(t.path() / "Clip.MP4", "");
    write_file(t.path() / "Clip.mp4", "");
    write_file(t.path() / "Clip.jpg", "");
    write_file(t.path() / "clip.mp4", "");
    // The stem is compared exactly and the extension in any letter case, so "clip.mp4" stays out.
    // The directory order is not fixed, hence the sort.
    auto names = clip_names_for_stem(t.path(), "Clip");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Clip.MP4", "Clip.mp4"}));
}

TEST(OutputFolders, ClipFolderAndSpareFolder) {
    Settings s = settings_default();
    s.output_dir = " /v/clips ";
    EXPECT_EQ(clip_folder_or_default(s), fs::path(" /v/clips "));  // used with its blanks

    // A spare folder is dropped when it is blank, equals the clip folder, lies inside it or
    // contains it, also in another letter case. "/v/clips2" merely begins with the same text and
    // is a separate folder, so whole path parts have to be compared.
    s.output_dir = "/v/clips";
    const struct {
        const char* spare;
        bool usable;
    } cases[] = {
        {"", false},           {"   ", false},          {"/v/clips", false},    {"/v/clips/", false},
        {"/v/clips/low", false}, {"/v", false},         {"/V/CLIPS", false},    {"/v/clips2", true},
        {"  /w/spare  ", true},
    };
    for (const auto& c : cases) {
        s.low_disk_folder = c.spare;
        const auto folders = output_folders(s);
        // The clip folder comes first in the list, so a size of 1 means that the spare was left
        // out.
        EXPECT_EQ(folders.size(), c.usable ? 2u : 1u) << c.spare;
        if (c.usable) {
            // The spare folder is trimmed, unlike the output folder above.
            EXPECT_EQ(folders[1].native(), std::string(text::trim(c.spare)));
        }
    }
}

// A clip folder with settings that point at it, and a short way to call the gate.
class Gate : public ::testing::Test {
protected:
    void SetUp() override {
        // The gate answers with resolved paths. If the temporary folder is itself reached through
        // a link, an expected path built from the unresolved one would not match.
        c = fs::canonical(t.path()) / "clips";
        fs::create_directories(c);
        s = settings_default();
        s.output_dir = c.native();
    }
    // Reads s at the time of the call, so a test can change the settings between two calls.
    Result<std::string> gate(const fs::path& p) { return resolve_selected_clip(s, p.native()); }

    TempDir t;
    fs::path c;
    Settings s;
};

TEST_F(Gate, RefusalsInOrder) {
    write_file(c / "x.mp4.bak", "x");
    write_file(c / ".mp4", "x");
    write_file(c / "noext", "x");
    write_file(c / "x.Cam.MP4", "x");
    fs::create_directories(c / "folder.mp4");
    write_file(t.path() / "outside.mp4", "x");
    write_file(c / "q\"uote.mp4", "x");
    // A link to something that exists but is not a regular file.
    fs::create_symlink("/dev/null", c / "null.mp4");

    const std::string only_mp4 = "Only MP4 clips can be trimmed right now.";
    // Where a path has more than one fault, the earlier check gives the message. null.mp4 leads to
    // /dev/null, which is no MP4 and lies outside the folder, yet the answer is that it is not a
    // file.
    const struct {
        fs::path path;
        std::string error;
    } cases[] = {
        {"", "The selected clip no longer exists."},
        {c / "missing.mp4", "The selected clip no longer exists."},
        {c / "folder.mp4", "The selected clip path is not a file."},
        {c / "null.mp4", "The selected clip path is not a file."},
        {c / "x.mp4.bak", only_mp4},
        {c / ".mp4", only_mp4},
        {c / "noext", only_mp4},
        {c / "x.Cam.MP4", "That is a webcam recording, not a clip."},
        {t.path() / "outside.mp4", "The selected clip is outside Vantle's output folder."},
        {c / "q\"uote.mp4", "The selected clip path contains invalid characters."},
    };
    for (const auto& k : cases) {
        auto r = gate(k.path);
        // error() is read next, so an accepted path has to end the test here.
        ASSERT_FALSE(r.ok()) << k.path;
        EXPECT_EQ(r.error(), k.error) << k.path;
    }
}

TEST_F(Gate, AcceptsClipsAndResolvesLinks) {
    write_file(c / "Game" / "A.MP4", "x");
    EXPECT_EQ(*gate(c / "Game" / "A.MP4"), (c / "Game" / "A.MP4").native());
    // The ".." is resolved away, so two spellings of one clip give the same answer.
    EXPECT_EQ(*gate(c / "Game" / ".." / "Game" / "A.MP4"), (c / "Game" / "A.MP4").native());

    // A folder link into the clip folder: accepted, answered by the real path.
    fs::create_directory_symlink(c / "Game", t.path() / "elsewhere");
    EXPECT_EQ(*gate(t.path() / "elsewhere" / "A.MP4"), (c / "Game" / "A.MP4").native());

    // The spare folder is an output folder too.
    s.low_disk_folder = (t.path() / "spare").native();
    write_file(t.path() / "spare" / "b.mp4", "x");
    EXPECT_TRUE(gate(t.path() / "spare" / "b.mp4").ok());
}

// Links are resolved before the name or the folder are judged: no link leads out of the
// clip folders or makes another file a clip.
TEST_F(Gate, LinksCannotLeadOutOrDisguiseAFile) {
    write_file(t.path() / "secret.mp4", "x");
    // The link lies in the clip folder but its target does not, and the target decides.
    fs::create_symlink(t.path() / "secret.mp4", c / "link.mp4");
    EXPECT_EQ(gate(c / "link.mp4").error(), "The selected clip is outside Vantle's output folder.");

    // The path text stays below the clip folder all the way, while the link leads to the folder
    // above it. Comparing text alone would accept it.
    fs::create_directory_symlink(t.path(), c / "up");
    EXPECT_EQ(gate(c / "up" / "secret.mp4").error(), "The selected clip is outside Vantle's output folder.");

    write_file(c / "notes.txt", "x");
    fs::create_symlink(c / "notes.txt", c / "notes.mp4");
    EXPECT_EQ(gate(c / "notes.mp4").error(), "Only MP4 clips can be trimmed right now.");

    write_file(c / "x.cam.mp4", "x");
    fs::create_symlink(c / "x.cam.mp4", c / "y.mp4");
    EXPECT_EQ(gate(c / "y.mp4").error(), "That is a webcam recording, not a clip.");

    // A real path that is not UTF-8 cannot be handed back intact: refused.
    fs::create_directories(c / "\xff");
    write_file(c / "\xff" / "z.mp4", "x");
    EXPECT_EQ(gate(c / "\xff" / "z.mp4").error(), "The selected clip path contains invalid characters.");
}

TEST(ClipGameNames, SanitiseReadAndWrite) {
    EXPECT_EQ(sanitize_game_name("Apex\tLegends"), "ApexLegends");
    EXPECT_EQ(sanitize_game_name(std::string(100, 'a')), std::string(80, 'a'));
    // The cut to 80 characters comes before the trim: 79 blanks and the "a" are kept, then the
    // blanks go. Trimming first would give "abc".
    EXPECT_EQ(sanitize_game_name(std::string(79, ' ') + "abc"), "a");
    // When nothing but blanks and control characters was there, the result is no name, not an
    // empty one.
    EXPECT_FALSE(sanitize_game_name("\t\n  \x7f"));
    EXPECT_EQ(sanitize_game_name("  Dota 2  "), "Dota 2");

    TempDir t;
    const fs::path clip = t.path() / "x.y.mp4";
    write_file(clip, "");
    // Writing no game where no sidecar exists is a success and creates nothing.
    EXPECT_TRUE(write_clip_game_sidecar(clip, std::nullopt).ok());
    EXPECT_FALSE(fs::exists(t.path() / "x.y.vantle-game"));
    ASSERT_TRUE(write_clip_game_sidecar(clip, std::string("  Valorant\n")).ok());
    // The name is cleaned before it is stored, so the file holds neither the blanks nor the
    // newline.
    EXPECT_EQ(read_file(t.path() / "x.y.vantle-game"), "Valorant");
    EXPECT_EQ(read_clip_game_sidecar(clip), "Valorant");
    ASSERT_TRUE(write_clip_game_sidecar(clip, std::string("\t ")).ok());  // clears
    EXPECT_FALSE(fs::exists(t.path() / "x.y.vantle-game"));

    write_file(t.path() / "x.y.vantle-game", "bad \xff utf8");
    EXPECT_FALSE(read_clip_game_sidecar(clip));

    write_file(t.path() / "x.y.vantle-game", "Apex");
    copy_clip_game_sidecar(clip, t.path() / "x.y (trim).MP4");
    EXPECT_EQ(read_file(t.path() / "x.y (trim).vantle-game"), "Apex");
    // A game sidecar is made for MP4 targets in any letter case; for a GIF the copy does nothing.
    copy_clip_game_sidecar(clip, t.path() / "x.gif");
    EXPECT_FALSE(fs::exists(t.path() / "x.vantle-game"));
}

TEST(ClipGameNames, RenamesGenericFoldersAndLowerCase) {
    EXPECT_EQ(apply_game_rename(" Foo "), " Foo ");  // empty catalog: unchanged
    game_fixes::store_game_fixes(game_fixes::GameFixes{.renames = {{"counter-strike: global offensive", "Counter-Strike 2"}, {"éclair", "Eclair"}}});
    // The name is trimmed and put in lower case for the lookup, so the catalog keys must be lower
    // case. A name without an entry comes back as given, blanks included.
    EXPECT_EQ(apply_game_rename("  Counter-Strike: Global Offensive "), "Counter-Strike 2");
    EXPECT_EQ(apply_game_rename("ÉCLAIR"), "Eclair");
    EXPECT_EQ(apply_game_rename("Other"), "Other");
    // The catalog is shared by the whole process, and the check at the top of this test counts on
    // an empty one.
    game_fixes::store_game_fixes({});

    // The whole name is compared, without outer blanks and in any letter case. "clips2" below is
    // therefore not generic.
    for (const char* n : {"", "  ", "Clips", " RECORDINGS ", "new folder", "Auto-clips", "screen"})
        EXPECT_TRUE(is_generic_folder_name(n)) << n;
    for (const char* n : {"Valorant", "clips2", "Apex Legends"}) EXPECT_FALSE(is_generic_folder_name(n)) << n;

    EXPECT_EQ(unicode_lower("ÀÉÎ Straße ΣΑΣ İ"), "àéî straße σασ i\u0307");
    EXPECT_EQ(unicode_lower("\xff"), "\uFFFD");
}

}  // namespace
}  // namespace vantle
