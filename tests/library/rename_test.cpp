// Renaming a clip with its whole file group.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "library/thumbnails.h"
#include "e2e/harness.h"
#include "library/rename.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Rename : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary path is resolved before anything is built on it. The tests compare
        // returned paths as text, so a symlink in the directory part could make equal places look
        // different.
        c = fs::canonical(t.path()) / "clips";
        fs::create_directories(c);
        s = settings_default();
        s.output_dir = c.native();
    }
    Result<std::string> rename(const std::string& name, const std::string& title) {
        return handle_rename_clip(s, (c / name).native(), title);
    }
    // Directory order is unspecified, so the names are sorted by byte, capitals before small
    // letters. Comparing the whole list catches a file left behind as well as one that is missing.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(c)) out.push_back(e.path().filename().native());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir t;
    fs::path c;
    Settings s;
};

TEST_F(Rename, MovesTheWholeGroup) {
    const std::string stem = "Game 2024.05.01 - 14.03.22";
    // The suffix is also the content, so the check on cam.json below can tell that file from its
    // neighbours. unrelated.txt shares the stem but is no known sidecar, and it must keep its old
    // name.
    for (const char* suffix : {"mp4", "cam.json", "cam.mp4", "star", "jpg", "audio.json", "marks.json",
                               "vantle-game", "moment.json", "unrelated.txt"})
        write_file(c / (stem + "." + suffix), suffix);
    {
        // The block drops the lock before the rename, which has to remove this entry from the same
        // cache.
        auto& cache = clip_thumbnail_cache();
        std::lock_guard lk(cache.mu);
        cache.entries[(c / (stem + ".mp4")).native()] = "thumb";
    }
    auto r = rename(stem + ".mp4", "  Best play  ");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, (c / "Best play.mp4").native());
    EXPECT_EQ(files(), (std::vector<std::string>{
                           "Best play.audio.json", "Best play.cam.json", "Best play.cam.mp4", "Best play.jpg",
                           "Best play.marks.json", "Best play.moment.json", "Best play.mp4", "Best play.star",
                           "Best play.vantle-game", stem + ".unrelated.txt"}));
    EXPECT_EQ(read_file(c / "Best play.cam.json"), "cam.json");
    std::lock_guard lk(clip_thumbnail_cache().mu);
    EXPECT_TRUE(clip_thumbnail_cache().entries.empty());
}

TEST_F(Rename, NamesThatChangeNothingOrCannotBeUsed) {
    write_file(c / "Ace.mp4", "a");
    EXPECT_EQ(*rename("Ace.mp4", " Ace "), (c / "Ace.mp4").native());
    for (const char* bad : {"", "   ", "\u200B\u200B", "...", "---"})
        EXPECT_EQ(rename("Ace.mp4", bad).error(), "That name can't be used for a file.") << bad;
    EXPECT_EQ(rename("none.mp4", "x").error(), "The selected clip no longer exists.");
    // Unsafe characters are replaced, not refused.
    EXPECT_EQ(*rename("Ace.mp4", "a/b:c"), (c / "a_b_c.mp4").native());
}

TEST_F(Rename, LetterCaseOnlyRenames) {
    write_file(c / "ace.mp4", "a");
    write_file(c / "ace.star", "");
    // Where the file system ignores letter case, Ace.mp4 already seems to exist, because it is the
    // clip itself. A plain existence check would refuse this rename.
    EXPECT_EQ(*rename("ace.mp4", "Ace"), (c / "Ace.mp4").native());
    EXPECT_EQ(files(), (std::vector<std::string>{"Ace.mp4", "Ace.star"}));
}

TEST_F(Rename, AnExistingClipIsNeverReplaced) {
    write_file(c / "Ace.mp4", "ace");
    write_file(c / "Ace.jpg", "ace picture");
    write_file(c / "Bob.mp4", "bob");
    write_file(c / "Bob.jpg", "bob picture");
    EXPECT_EQ(rename("Ace.mp4", "Bob").error(), "A clip named 'Bob.mp4' already exists.");

    // On a case-sensitive file system, a name that differs only in letter case is a
    // different file, not the clip itself.
    write_file(c / "ace.mp4", "other ace");
    EXPECT_EQ(rename("Ace.mp4", "ace").error(), "A clip named 'ace.mp4' already exists.");

    // A clip of the new stem with an upper-case extension owns that stem's sidecars.
    write_file(c / "Cid.MP4", "cid");
    write_file(c / "Cid.jpg", "cid picture");
    // Cid.mp4 itself does not exist, so a check for the exact target would let this through, and
    // Cid.jpg would then be taken for a stale sidecar and lost.
    EXPECT_EQ(rename("Ace.mp4", "Cid").error(), "A clip named 'Cid.mp4' already exists.");

    // A second name of the same file (a hard link) is another clip entry too.
    ASSERT_EQ(::link((c / "Bob.mp4").c_str(), (c / "Dan.mp4").c_str()), 0);
    // Both names have one inode, so comparing file identity would call Dan.mp4 the clip itself.
    // POSIX rename between two links to one file also succeeds without doing anything, which
    // leaves both names.
    EXPECT_EQ(rename("Bob.mp4", "Dan").error(), "A clip named 'Dan.mp4' already exists.");

    EXPECT_EQ(read_file(c / "Ace.mp4"), "ace");
    EXPECT_EQ(read_file(c / "ace.mp4"), "other ace");
    EXPECT_EQ(read_file(c / "Bob.jpg"), "bob picture");
    EXPECT_EQ(read_file(c / "Cid.jpg"), "cid picture");
    EXPECT_EQ(read_file(c / "Ace.jpg"), "ace picture");
}

TEST_F(Rename, StaleSidecarsOfTheNewNameGo) {
    write_file(c / "Ace.MP4", "ace");
    write_file(c / "Ace.star", "");
    write_file(c / "Bob.jpg", "left over");
    // The extension comes out in lower case, .MP4 to .mp4. No clip named Bob exists, so Bob.jpg
    // belongs to nobody and is deleted instead of becoming the picture of the renamed clip.
    EXPECT_EQ(*rename("Ace.MP4", "Bob"), (c / "Bob.mp4").native());
    EXPECT_EQ(files(), (std::vector<std::string>{"Bob.mp4", "Bob.star"}));
}

// Gives 0 when stat fails, so two missing files would compare equal; the tests pair it with a
// check of names or contents.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(Rename, ReplacingAFileMovesTheNewOneIntoPlace) {
    write_file(c / "Ace__tmp.mp4", "trimmed");
    write_file(c / "Ace.mp4", "untrimmed");
    const ino_t trimmed = inode_of(c / "Ace__tmp.mp4");
    ASSERT_TRUE(replace_file_keeping_copy(c / "Ace__tmp.mp4", c / "Ace.mp4").ok());
    // The same inode proves a move: a copy into the old file would have kept the target's inode.
    EXPECT_EQ(inode_of(c / "Ace.mp4"), trimmed);
    EXPECT_EQ(files(), (std::vector<std::string>{"Ace.mp4"}));

    // A target that cannot be deleted (a folder with something in it): the first
    // rename's error, and nothing has changed.
    write_file(c / "Busy" / "inside", "x");
    write_file(c / "new.mp4", "new");
    auto refused = replace_file_keeping_copy(c / "new.mp4", c / "Busy");
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("(os error"));
    EXPECT_EQ(read_file(c / "new.mp4"), "new");
    EXPECT_EQ(read_file(c / "Busy" / "inside"), "x");

    // The new file gone before it could be moved: the error says where it was left.
    write_file(c / "Cid.mp4", "cid");
    auto lost = replace_file_keeping_copy(c / "gone__tmp.mp4", c / "Cid.mp4");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error(), "couldn't replace the original clip; your trimmed copy remains at '" +
                                (c / "gone__tmp.mp4").native() + "'");
}

TEST_F(Rename, ASecondNameForAFileSharesItsBytes) {
    write_file(c / "Ace.mp4", "clip bytes");
    ASSERT_TRUE(link_or_clone_file(c / "Ace.mp4", c / "keep").ok());
    // Equal inodes mean a hard link; a clone would have an inode of its own. Both names are in one
    // folder, so the link does not cross file systems.
    EXPECT_EQ(inode_of(c / "keep"), inode_of(c / "Ace.mp4"));
    EXPECT_EQ(read_file(c / "keep"), "clip bytes");
    EXPECT_FALSE(link_or_clone_file(c / "missing.mp4", c / "keep2").ok());
    EXPECT_FALSE(fs::exists(c / "keep2"));
}

}  // namespace
}  // namespace vantle
