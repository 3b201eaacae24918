// The recycle bin: take-in, the note, listing order, expiry, restore and its refusals,
// the remembered roots and the cleanup log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture/sim_helpers.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "library/clip_paths.h"
#include "library/recycle.h"

namespace vantle {
namespace {

using testing::EventRecorder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sets a file's modification time `seconds` into the past.
void age_bin_file(const fs::path& p, std::int64_t seconds) {
    const timespec t{static_cast<time_t>(::time(nullptr) - seconds), 0};
    const timespec times[2] = {t, t};
    // A failed assertion in a helper returns from the helper alone; the calling test is marked as
    // failed but goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds a bin entry by hand instead of through `take_into_bin`, so a test can choose the id, the
// deletion time and even an original path that should be refused. When the original has no file
// name, as with `/r/..`, the entry holds the note alone.
fs::path make_entry(const fs::path& root, const std::string& id, const Meta& meta) {
    const fs::path entry = root / ".vantle-recycle" / id;
    write_file(entry / "recycled.json", recycle_meta_text(meta));
    if (auto name = file_name_of(fs::path(meta.original))) write_file(entry / *name, "clip");
    return entry;
}

TEST(RecycleBin, TakeInListAndRestoreBringEveryFileBack) {
    TempDir t;
    const fs::path root = t.path() / "clips";
    const fs::path clip = root / "Game" / "a.mp4";
    write_file(clip, "12345");
    write_file(root / "Game" / "a.marks.json", "{}");
    // The clip is listed first, and it is the one the note later gives as `original`; the marks
    // file travels along in the same entry.
    auto entry = take_into_bin(root, {{clip, clip}, {root / "Game" / "a.marks.json", root / "Game" / "a.marks.json"}},
                               true);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EXPECT_EQ(entry->parent_path(), root / ".vantle-recycle");
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(*entry / "a.mp4"));
    EXPECT_TRUE(fs::exists(*entry / "a.marks.json"));
    const auto meta = read_recycle_meta(*entry);
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->original, clip.native());
    // The sum over both files: 5 bytes of clip and 2 bytes of marks.
    EXPECT_EQ(meta->size_bytes, 7u);
    EXPECT_TRUE(meta->by_user);

    const auto list = list_recycle_entries(root);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, entry->filename().native());
    EXPECT_EQ(list[0].name, "a.mp4");
    EXPECT_EQ(list[0].kind, "clip");
    EXPECT_EQ(list[0].root, root.native());

    EventRecorder sink;
    ASSERT_TRUE(restore_recycled_in({root}, list[0].id, sink).ok());
    EXPECT_EQ(read_file(clip), "12345");
    EXPECT_TRUE(fs::exists(root / "Game" / "a.marks.json"));
    EXPECT_FALSE(fs::exists(root / "Game" / "a.star"));  // the user's own delete: no star
    EXPECT_FALSE(fs::exists(*entry));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "clip-restored");
    EXPECT_EQ(sink.events[0].second, clip.native());
}

// The note is written as an object with a fixed key order, but it is read either as an object or
// as a plain array in the order original, deleted_at, size_bytes, by_user.
TEST(RecycleBin, NoteTextAndBothReadForms) {
    const Meta m{"/c/a\"b.mp4", 17, 42, true};
    EXPECT_EQ(recycle_meta_text(m), R"({"original":"/c/a\"b.mp4","deleted_at":17,"size_bytes":42,"by_user":true})");
    EXPECT_EQ(parse_recycle_meta(recycle_meta_text(m)), m);
    struct Case {
        const char* text;
        std::optional<Meta> want;
    };
    // For an object the key order is free and unknown keys are skipped. A missing `by_user` reads
    // as false, while a missing size or a negative time rejects the note. Blanks after the value
    // are accepted, other text is not.
    const Case cases[] = {
        {R"({"size_bytes":1,"x":[1],"deleted_at":2,"original":"/a.mp4"})", Meta{"/a.mp4", 2, 1, false}},
        {R"(["/a.png",3,4,true]  )", Meta{"/a.png", 3, 4, true}},
        {R"(["/a.png",3,4])", Meta{"/a.png", 3, 4, false}},
        {R"({"original":"/a.mp4","deleted_at":2})", std::nullopt},
        {R"({"original":"/a.mp4","deleted_at":-2,"size_bytes":1})", std::nullopt},
        {R"({"original":"/a.mp4","deleted_at":2,"size_bytes":1} x)", std::nullopt},
        {R"("just text")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_recycle_meta(c.text), c.want) << c.text;
}

// Entries are sorted by deletion time with the newest first. Five folders are made and three are
// listed: one has a readable note but a name that is no entry id, and another has the right kind
// of name but an unreadable note.
TEST(RecycleBin, ListingOrderAndEntryForm) {
    TempDir t;
    const fs::path root = t.path();
    make_entry(root, "100-1-2", {"/r/b.mp4", 100, 1, true});
    // With equal times `100-1-10` comes before `100-1-2`, because the ids are compared as text and
    // "1" sorts before "2" at the first difference.
    make_entry(root, "100-1-10", {"/r/a.PNG", 100, 1, true});
    make_entry(root, "200-1-1", {"/r/..", 200, 1, false});
    make_entry(root, "not-an-entry", {"/r/c.mp4", 300, 1, true});
    write_file(root / ".vantle-recycle" / "300-1-1" / "recycled.json", "garbage");
    const auto list = list_recycle_entries(root);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "200-1-1");
    EXPECT_EQ(list[0].name, "200-1-1");  // ".." is no name
    EXPECT_EQ(list[1].id, "100-1-10");   // same second: ids bytewise
    EXPECT_EQ(list[1].kind, "screenshot");
    EXPECT_EQ(list[2].id, "100-1-2");
    EXPECT_TRUE(list_recycle_entries(t.path() / "nothing").empty());
}

// Two limits apply to entries with a note: the user's own deletes stay for 30 days, and the others
// follow the number passed to `prune_bin`, which is 0 here. Folders without a note are judged by
// their modification time instead.
TEST(RecycleBin, PruneKeepsUserDeletesThirtyDaysAndClearsLeftovers) {
    TempDir t;
    const fs::path root = t.path();
    // Large enough that taking off 30 days, 2,592,000 seconds, gives 7,408,000 and does not wrap
    // around below zero.
    const std::uint64_t now = 10'000'000;
    struct Case {
        const char* id;
        Meta meta;
        bool stays;
    };
    // The limit itself already counts as expired: 29 days stays and exactly 30 days goes. A
    // deletion time later than `now` counts as age 0 instead of wrapping to a huge unsigned age.
    const Case cases[] = {
        {"1-1-1", {"/r/user29.mp4", now - 29 * 86'400, 1, true}, true},
        {"1-1-2", {"/r/user30.mp4", now - 30 * 86'400, 1, true}, false},
        {"1-1-3", {"/r/kept.mp4", now, 1, false}, false},            // retention's, keep 0
        {"1-1-4", {"/r/future.mp4", now + 500, 1, true}, true},      // age 0
    };
    for (const auto& c : cases) make_entry(root, c.id, c.meta);
    // Note-less folders: an hour old goes, a fresh one stays.
    write_file(root / ".vantle-recycle" / "2-1-1" / "x.mp4", "x");
    // Has to follow the write above, since creating a file inside the folder renews the folder's
    // own time. The hour has 3600 seconds, so 3700 leaves a margin. The time is counted back from
    // the real clock, not from the test's `now`.
    age_bin_file(root / ".vantle-recycle" / "2-1-1", 3700);
    write_file(root / ".vantle-recycle" / "2-1-2" / "y.mp4", "y");
    // Three are removed: the 30-day entry, the one from retention and the old folder without a
    // note.
    EXPECT_EQ(prune_bin(root, 0, now), 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(root / ".vantle-recycle" / c.id), c.stays) << c.id;
    EXPECT_FALSE(fs::exists(root / ".vantle-recycle" / "2-1-1"));
    EXPECT_TRUE(fs::exists(root / ".vantle-recycle" / "2-1-2"));

    // Everything qualifies for emptying; the bin folder goes once it is empty.
    fs::remove_all(root / ".vantle-recycle" / "2-1-2");
    // The largest possible time makes the remaining entries old enough, which are the 29-day one
    // and the one from the future.
    EXPECT_EQ(prune_bin(root, 0, std::numeric_limits<std::uint64_t>::max()), 2u);
    EXPECT_FALSE(fs::exists(root / ".vantle-recycle"));
}

// A refused restore must change nothing. The cases cover ids that are malformed, an id without an
// entry, places outside the root and a destination that is taken.
TEST(RecycleBin, RestoreRefusals) {
    TempDir t;
    const fs::path root = t.path() / "clips";
    const fs::path elsewhere = t.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(root);
    // Lets a path look as if it were inside the root while it really leads to `elsewhere`, so
    // comparing the text of the paths is not enough.
    fs::create_directory_symlink(elsewhere, root / "link");
    make_entry(root, "1-1-1", {(elsewhere / "a.mp4").native(), 1, 1, true});
    // Resolves to `b.mp4` beside the root: the first `..` cancels `x` and the second leaves
    // `clips`.
    make_entry(root, "1-1-2", {(root / "x" / ".." / ".." / "b.mp4").native(), 1, 1, true});
    make_entry(root, "1-1-3", {(root / "link" / "c.mp4").native(), 1, 1, true});
    make_entry(root, "1-1-4", {(root / "Shot.PNG").native(), 1, 1, true});
    write_file(root / "Shot.PNG", "new");
    struct Case {
        const char* id;
        const char* error;
    };
    // `9-9-9` has the form of an entry id but no folder, so its message differs from that of
    // `../x` and the empty id, which are turned down for their form.
    const Case cases[] = {
        {"../x", "That is not a deleted clip."},
        {"", "That is not a deleted clip."},
        {"9-9-9", "That clip is no longer in the bin."},
        {"1-1-1", "That clip's old location is outside the folder it was deleted from, so it was not put back."},
        {"1-1-2", "That clip's old location is outside the folder it was deleted from, so it was not put back."},
        {"1-1-3", "That clip's old location is outside the folder it was deleted from, so it was not put back."},
        {"1-1-4", "A screenshot with that name exists now, so the deleted one was not put back."},
    };
    EventRecorder sink;
    for (const auto& c : cases) {
        auto r = restore_recycled_in({root}, c.id, sink);
        ASSERT_FALSE(r.ok()) << c.id;
        EXPECT_EQ(r.error(), c.error) << c.id;
    }
    EXPECT_TRUE(sink.events.empty());
    EXPECT_FALSE(fs::exists(elsewhere / "a.mp4"));  // nothing left the bin
    EXPECT_EQ(read_file(root / "Shot.PNG"), "new");
    EXPECT_TRUE(fs::exists(root / ".vantle-recycle" / "1-1-4" / "Shot.PNG"));
}

// Retention took this clip, so `by_user` is false and the restore adds an empty `.star` file
// beside it. A clip that the user deleted comes back without one.
TEST(RecycleBin, RestoreOfRetentionsMoveStarsAndNonUtf8NamesComeBack) {
    TempDir t;
    const fs::path root = t.path();
    // A name that is not UTF-8: the note keeps it lossily, the file keeps its bytes.
    const std::string raw = std::string("clip\xff") + ".mp4";
    const fs::path clip = root / raw;
    write_file(clip, "bytes");
    write_file(root / (std::string("clip\xff") + ".auto.json"), "{}");
    auto entry = take_into_bin(root, {{clip, clip}, {root / (std::string("clip\xff") + ".auto.json"),
                                                     root / (std::string("clip\xff") + ".auto.json")}},
                               false);
    ASSERT_TRUE(entry.ok()) << entry.error();
    EventRecorder sink;
    auto r = restore_recycled_in({root}, entry->filename().native(), sink);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(clip), "bytes");
    EXPECT_TRUE(fs::exists(root / (std::string("clip\xff") + ".auto.json")));
    const fs::path star = root / (std::string("clip\xff") + ".star");
    ASSERT_TRUE(fs::exists(star));
    EXPECT_EQ(fs::file_size(star), 0u);
    EXPECT_FALSE(fs::exists(*entry));

    // An entry whose main file is gone but which still holds files is never dropped.
    make_entry(root, "5-5-5", {(root / "gone.mp4").native(), 1, 1, true});
    // Leaves just the marks file in the entry. The restore reports the clip as gone, but it must
    // not clear away the folder, or the marks would be lost.
    fs::remove(root / ".vantle-recycle" / "5-5-5" / "gone.mp4");
    write_file(root / ".vantle-recycle" / "5-5-5" / "gone.marks.json", "{}");
    r = restore_recycled_in({root}, "5-5-5", sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "That clip is no longer in the bin.");
    EXPECT_TRUE(fs::exists(root / ".vantle-recycle" / "5-5-5" / "gone.marks.json"));
}

TEST(RecycleBin, RememberedRootsKeepTheNewest32) {
    TempDir t;
    const fs::path file = t.path() / "cfg" / "recycle-roots.json";
    // Adds r0 to r32, one more than the list holds, so r0 drops out at the front.
    for (int i = 0; i < 33; ++i) remember_recycle_root_in(file, t.path() / ("r" + std::to_string(i)));
    // If adding a known root moved it to the end, the last one would be r20 and not r32.
    remember_recycle_root_in(file, t.path() / "r20");  // already there: no change
    const auto roots = load_remembered_roots_from(file);
    ASSERT_EQ(roots.size(), 32u);
    EXPECT_EQ(roots.front(), t.path() / "r1");
    EXPECT_EQ(roots.back(), t.path() / "r32");
    // A file that cannot be read as JSON gives an empty list and not an error.
    write_file(file, "{not json");
    EXPECT_TRUE(load_remembered_roots_from(file).empty());
}

// Four paths are given for two folders. The output folder, the link to it and the spelling with
// `/.` share one canonical path and become a single root, with the output folder in front.
TEST(RecycleBin, AllRootsAreOneEachByCanonicalPath) {
    TempDir t;
    ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
    config_dir_testing::reset_for_tests();
    const fs::path clips = t.path() / "Clips";
    fs::create_directories(clips);
    fs::create_directories(t.path() / "clips");
    fs::create_directory_symlink(clips, t.path() / "via-link");
    Settings s;
    s.output_dir = clips.native();
    // The blanks around the path have to be trimmed before it is resolved, otherwise it would name
    // no existing folder.
    s.screenshot_dir = "  " + (t.path() / "via-link").native() + " ";
    remember_recycle_root(t.path() / "clips");
    remember_recycle_root(clips / ".");
    const auto roots = all_recycle_roots(s);
    ASSERT_EQ(roots.size(), 2u);
    EXPECT_EQ(roots[0], clips);
    EXPECT_EQ(roots[1], t.path() / "clips");  // differs only in case: a bin of its own
}

TEST(RecycleBin, CleanupLogRotatesPastOneMebibyte) {
    TempDir t;
    const fs::path log = t.path() / "logs" / "cleanup.log";
    // Exactly 1,048,576 bytes is still within the limit. The size is checked before the new line
    // is added, so the log may end up larger than that.
    write_file(log, std::string(1'048'576, 'x'));
    append_cleanup_log_in(t.path() / "logs", "first");
    EXPECT_FALSE(fs::exists(t.path() / "logs" / "cleanup.prev.log"));
    const std::string text = read_file(log);
    ASSERT_GT(text.size(), 1'048'576u);
    // Skips the old content and the 19 characters of the time stamp: 10 for the date, 1 blank and
    // 8 for the time.
    EXPECT_EQ(text.substr(1'048'576 + 19), " first\n");  // "YYYY-MM-DD HH:MM:SS first"

    // One byte more is enough: the whole old log moves to `cleanup.prev.log`, and the new one
    // starts with the line being added.
    write_file(log, std::string(1'048'577, 'x'));
    append_cleanup_log_in(t.path() / "logs", "second");
    EXPECT_EQ(fs::file_size(t.path() / "logs" / "cleanup.prev.log"), 1'048'577u);
    EXPECT_EQ(read_file(log).substr(19), " second\n");
}

TEST(RecycleBin, FreshFoldersNeverMergeWithLeftovers) {
    TempDir t;
    fs::create_directories(t.path() / "n-0");
    int n = 0;
    // The name maker is called again after a clash: `n-0` exists, so the second call supplies
    // `n-1`. An existing folder is not reused even when it is empty.
    auto made = make_fresh_folder(t.path(), [&] { return "n-" + std::to_string(n++); });
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(*made, "n-1");
}

TEST(RecycleBin, MovesAcrossFileSystemsCopyAndKeepTheTime) {
    TempDir t;
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char tmpl[] = "/dev/shm/vantle-move-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) GTEST_SKIP() << "no /dev/shm here";
    const fs::path shm = tmpl;
    struct stat a {}, b {};
    ::stat(shm.c_str(), &a);
    ::stat(t.path().c_str(), &b);
    // On a single file system a plain rename would do, and the copying that this test is about
    // would not run.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm and the temporary folder are one file system";
    }
    write_file(shm / "a.mp4", std::string(3 << 20, 'v'));
    // A day in the past makes a lost time visible: a fresh copy would carry the current time.
    age_bin_file(shm / "a.mp4", 86'400);
    const auto before = fs::last_write_time(shm / "a.mp4");
    ASSERT_TRUE(move_file(shm / "a.mp4", t.path() / "a.mp4").ok());
    EXPECT_FALSE(fs::exists(shm / "a.mp4"));
    EXPECT_EQ(read_file(t.path() / "a.mp4"), std::string(3 << 20, 'v'));
    EXPECT_EQ(fs::last_write_time(t.path() / "a.mp4"), before);
    // The copy never writes over a file that is already there.
    write_file(shm / "b.mp4", "new");
    write_file(t.path() / "b.mp4", "old");
    // The refused move leaves both sides as they were, the old file at the destination and the new
    // one at the source.
    EXPECT_FALSE(move_file(shm / "b.mp4", t.path() / "b.mp4").ok());
    EXPECT_EQ(read_file(t.path() / "b.mp4"), "old");
    EXPECT_TRUE(fs::exists(shm / "b.mp4"));
    fs::remove_all(shm);
}

// The last extension decides, whatever its case, and a path without a known image extension counts
// as a clip. `/a/.png` is a name that starts with a dot and has no extension, and `b.png.txt` ends
// in `.txt`.
TEST(RecycleBin, KindByExtension) {
    for (const char* shot : {"/a/b.png", "/a/b.JPG", "/a/b.jpeg", "/a/b.WebP", "/a/b.bmp"})
        EXPECT_EQ(recycle_kind(shot), "screenshot") << shot;
    for (const char* clip : {"/a/b.mp4", "/a/.png", "/a/b", "..", "/a/b.png.txt"})
        EXPECT_EQ(recycle_kind(clip), "clip") << clip;
}

}  // namespace
}  // namespace vantle
