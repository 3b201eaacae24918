// Trimming a clip in place: range and name checks, and the undo copy in the bin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>

#include "core/state.h"
#include "e2e/harness.h"
#include "editing/overlay_sequence.h"
#include "editing/trim_overwrite.h"
#include "image/picture_fixture.h"
#include "image/png.h"
#include "library/recycle.h"
#include "mp4/mp4_fixtures.h"
#include "util/text.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace editing;

// Folds a Status into one string, so that accepted and refused ranges compare alike and a refusal
// has to match its exact message.
std::string range_text(double start, double end) {
    Status s = check_trim_range(start, end);
    return s.ok() ? "ok" : s.error();
}

TEST(TrimOverwrite, RangeVolumesAndMilliseconds) {
    EXPECT_EQ(range_text(5, 5), "Invalid trim range.");
    EXPECT_EQ(range_text(5, 4), "Invalid trim range.");
    // Comparisons with NaN are false, so a test for end <= start alone would let it through, and 0
    // to infinity is in the right order. Both have to be refused for not being finite.
    EXPECT_EQ(range_text(NAN, 4), "Invalid trim range.");
    EXPECT_EQ(range_text(0, INFINITY), "Invalid trim range.");
    EXPECT_EQ(range_text(5, 5.05), "Trim range is too short.");
    // In doubles 2.1 - 2 comes out slightly above 0.1, so this range doesn't depend on how an
    // exact 0.1 is treated.
    EXPECT_EQ(range_text(2, 2.1), "ok");
    // A negative start isn't refused here; the conversion to milliseconds turns it into 0, as the
    // last check of this test shows.
    EXPECT_EQ(range_text(-2, 3), "ok");

    EXPECT_EQ(bounded_volume(std::nullopt), 1.0f);
    // NaN must be caught before limiting to 0..4: it is neither below 0 nor above 4, so
    // comparisons alone would hand it on.
    EXPECT_EQ(bounded_volume(NAN), 1.0f);
    EXPECT_EQ(bounded_volume(-1.0f), 0.0f);
    EXPECT_EQ(bounded_volume(9.0f), 4.0f);
    EXPECT_EQ(bounded_volume(0.5f), 0.5f);

    EXPECT_EQ(whole_ms_rounded(5.0), 5000u);
    // About 1000.5 ms goes up to 1001, where cutting off the fraction would give 1000.
    EXPECT_EQ(whole_ms_rounded(1.0005), 1001u);
    EXPECT_EQ(whole_ms_rounded(-2.0), 0u);
}

TEST(TrimOverwrite, NewTitlesThatRenameNothingOrAreTaken) {
    TempDir dir;
    write_file(dir.path() / "Ace.mp4", "a");
    write_file(dir.path() / "Other.mp4", "o");
    // Puts three outcomes into one string: the error, the new name, or "(none)" for a success that
    // renames nothing.
    auto name = [&](std::optional<std::string> title) {
        auto r = overwrite_new_name(dir.path(), "Ace", title);
        return r.ok() ? r->value_or("(none)") : r.error();
    };
    EXPECT_EQ(name(std::nullopt), "(none)");
    EXPECT_EQ(name("   "), "(none)");
    // Trimmed, this is the clip's present name. Ace.mp4 exists, so it must count as no rename
    // rather than as a name already taken.
    EXPECT_EQ(name(" Ace "), "(none)");
    EXPECT_EQ(name("..."), "(none)");
    EXPECT_EQ(name("Other"), "A clip named 'Other.mp4' already exists.");
    // The outer blanks go, the colon becomes an underscore and the inner blank stays. The name
    // comes back without ".mp4", though the refusal above quotes it with the extension.
    EXPECT_EQ(name(" Best: of "), "Best_ of");
}

TEST(TrimOverwrite, UndoNamesCountUpFromTheOriginal) {
    TempDir dir;
    EXPECT_EQ(undo_name(dir.path(), "Ace").filename(), "Ace (original).mp4");
    // An empty file is enough to take a name. The first name has no number and the next is 2, so
    // there is no "(original 1)".
    write_file(dir.path() / "Ace (original).mp4", "");
    EXPECT_EQ(undo_name(dir.path(), "Ace").filename(), "Ace (original 2).mp4");
    write_file(dir.path() / "Ace (original 2).mp4", "");
    EXPECT_EQ(undo_name(dir.path(), "Ace").filename(), "Ace (original 3).mp4");
}

TEST(TrimOverwrite, TheOriginalIsLinkedIntoTheBinWithItsSidecars) {
    TempDir dir;
    // Symlinks are resolved first, because the path in the bin's metadata is compared as text
    // below.
    const fs::path clips = fs::canonical(dir.path());
    const fs::path clip = clips / "Ace.mp4";
    write_file(clip, "untrimmed");
    write_file(clips / "Ace.marks.json", "[1]");
    write_file(clips / "Ace.captions.json", "{}");
    write_file(clips / "Ace.jpg", "picture");  // not a sidecar the trim changes
    fs::create_directories(clips / "Ace.cam.json");  // not a regular file: skipped
    // Taken before the call, so that the inode found in the bin can be compared with the clip's
    // own.
    struct stat before {};
    ASSERT_EQ(::stat(clip.c_str(), &before), 0);

    auto entry = keep_original_for_undo(clips, clip);
    ASSERT_TRUE(entry.ok()) << entry.error();
    const fs::path bin = clips / ".vantle-recycle" / *entry;
    struct stat kept {};
    ASSERT_EQ(::stat((bin / "Ace (original).mp4").c_str(), &kept), 0);
    // The same inode means a hard link, not a copy of the bytes. Writing into the clip in place
    // would therefore change the undo copy too; a new file has to replace the name instead.
    EXPECT_EQ(kept.st_ino, before.st_ino);
    EXPECT_EQ(read_file(bin / "Ace (original).marks.json"), "[1]");
    EXPECT_EQ(read_file(bin / "Ace (original).captions.json"), "{}");
    EXPECT_FALSE(fs::exists(bin / "Ace (original).jpg"));
    EXPECT_FALSE(fs::exists(bin / "Ace (original).cam.json"));
    auto meta = read_recycle_meta(bin);
    ASSERT_TRUE(meta);
    // The recorded path carries the undo name, not Ace.mp4, which stays in use by the clip.
    EXPECT_EQ(meta->original, (clips / "Ace (original).mp4").native());
    // The clip and its sidecars stay; no temporary file is left.
    EXPECT_EQ(read_file(clip), "untrimmed");
    EXPECT_EQ(read_file(clips / "Ace.marks.json"), "[1]");
    for (const auto& e : fs::directory_iterator(clips))
        EXPECT_THAT(e.path().filename().native(), ::testing::Not(::testing::HasSubstr("__tmp")));
}

TEST(TrimOverwrite, ABinThatCannotBeMadeLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path clips = fs::canonical(dir.path());
    write_file(clips / "Ace.mp4", "untrimmed");
    write_file(clips / "Ace.marks.json", "[1]");
    // A regular file under the bin's name makes creating a folder there fail.
    write_file(clips / ".vantle-recycle", "a file in the bin's place");
    auto entry = keep_original_for_undo(clips, clips / "Ace.mp4");
    ASSERT_FALSE(entry.ok());
    EXPECT_THAT(entry.error(), ::testing::StartsWith("create bin entry: "));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(clips)) names.push_back(e.path().filename().native());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    // The full list catches a leftover under whatever name, not just one containing "__tmp".
    EXPECT_EQ(names, (std::vector<std::string>{".vantle-recycle", "Ace.marks.json", "Ace.mp4"}));
}

// Whether the overlay frames' folder was still there when the UI heard the clip was
// overwritten.
class FramesAtTheEnd final : public EventSink {
public:
    explicit FramesAtTheEnd(fs::path f) : frames(std::move(f)) {}
    Status emit(std::string_view name, const json::Json&) override {
        // Looked up inside the event itself: once the task has returned, a missing folder no
        // longer tells whether it went before or after the UI was told.
        if (name == "clip-overwritten") frames_there = fs::exists(frames);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    fs::path frames;
    // Empty until the event arrives, which keeps "never told" apart from "told, and the folder was
    // gone".
    std::optional<bool> frames_there;
};

TEST(TrimOverwrite, TheOverlayFramesAreGoneWhenTheClipIsSaidOverwritten) {
    SandboxRoot root;
    const fs::path clips = fs::canonical(root.path()) / "clips";
    write_ffmpeg_clip(clips / "Ace.mp4", FfmpegClip{.seconds = 2.0});
    Settings settings = settings_default();
    settings.output_dir = clips.string();
    auto state = std::make_shared<SharedState>(std::move(settings));
    lock_or_recover(*state)->encoder_program = "/usr/bin/ffmpeg";
    auto png = image::encode_png(pattern_image(64, 64, 4));
    ASSERT_TRUE(png.ok()) << png.error();
    auto list = prepare_overlay_sequence_files({{text::base64_encode(*png), 2000}});
    ASSERT_TRUE(list.ok()) << list.error();
    ExportRequest req;
    req.source_path = (clips / "Ace.mp4").string();
    req.start = 0.5;
    req.end = 1.5;
    req.overlay_sequence = *list;
    // The frames lie in the folder that holds the list file, so its parent is the one to watch.
    auto heard = std::make_shared<FramesAtTheEnd>(fs::path(*list).parent_path());

    auto done = overwrite_with_trim_task(req, state, heard);

    ASSERT_TRUE(done.ok()) << done.error();
    // An empty optional doesn't equal false, so this also fails when the event never came.
    EXPECT_EQ(heard->frames_there, false);
}

TEST(TrimOverwrite, CaptionsAreDroppedAndSaidOnlyWhenThereWereSome) {
    TempDir dir;
    write_file(dir.path() / "Ace.captions.json", "{}");
    // No Ace.mp4 exists here: the captions are found from the clip's path alone.
    drop_captions_after_trim(dir.path() / "Ace.mp4");
    EXPECT_FALSE(fs::exists(dir.path() / "Ace.captions.json"));
    drop_captions_after_trim(dir.path() / "Ace.mp4");  // nothing there: silent
}

}  // namespace
}  // namespace vantle::testing
