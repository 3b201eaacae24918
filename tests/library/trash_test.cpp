// Delete with undo: staging, undo, the 15-second rule at tick level, commits with and
// without a bin, the start-up hand-on and the delete command's refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "capture/sim_helpers.h"
#include "core/clock.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "library/clip_paths.h"
#include "library/recycle.h"
#include "library/trash.h"

namespace vantle {
namespace {

using testing::EventRecorder;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The bin root the installed test answers (the slot is set once per process).
std::optional<fs::path>& trash_test_root() {
    // Both the fixture and the installed root test go through this one object, so changing it here
    // changes what the installed test answers.
    static std::optional<fs::path> root;
    return root;
}

// Gives each test its own folder as sandbox and resets the process-wide state that the trash code
// keeps between calls.
class Trash : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
        // Comes after the sandbox variable is set, so that the config folder is worked out again
        // from this test's directory and not kept from the one before.
        config_dir_testing::reset_for_tests();
        trash_testing::reset();
        // The lambda captures nothing and looks the root up at each call. It outlives the fixture
        // that installed it, so capturing the fixture or its folder would leave it pointing at a
        // destroyed object.
        install_recycle_root_test([](const fs::path& p) -> std::optional<fs::path> {
            const auto& root = trash_test_root();
            if (root && path_is_inside(p, *root)) return root;
            return std::nullopt;
        });
        trash_test_root() = clips();
    }
    // With the root cleared, the test that stays installed answers "no bin" for every path until
    // the next SetUp.
    void TearDown() override { trash_test_root().reset(); }

    fs::path clips() const { return t.path() / "clips"; }
    // A missing log reads as empty text, so a test can compare with "" to show that nothing was
    // logged.
    std::string cleanup_log() const {
        const fs::path p = t.path() / "config" / "vantle" / "logs" / "cleanup.log";
        return fs::exists(p) ? read_file(p) : std::string();
    }

    TempDir t;
};

TEST_F(Trash, StageAndUndoPutEveryFileBack) {
    const fs::path clip = clips() / "a.mp4";
    write_file(clip, "clip");
    write_file(clips() / "a.cam.json", "{}");
    write_file(clips() / "a.marks.json", "[]");
    auto token = trash_files(clip, clip_sidecar_paths(clip));
    ASSERT_TRUE(token.ok()) << token.error();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // token begins with this process's id and a dash.
    EXPECT_EQ(token->rfind(std::to_string(::getpid()) + "-", 0), 0u) << *token;
    // Staging happens in the clip's own folder, under a folder named after the token.
    const fs::path staging = clips() / ".vantle-trash" / *token;
    EXPECT_TRUE(fs::exists(staging / "a.mp4"));
    EXPECT_TRUE(fs::exists(staging / "a.marks.json"));
    EXPECT_FALSE(fs::exists(clip));
    EXPECT_EQ(pending_delete_tokens(), std::vector<std::string>{*token});

    auto second = trash_files(clips() / "b.mp4", {});
    EXPECT_FALSE(second.ok());  // nothing there to move; no staging folder left behind
    EXPECT_EQ(pending_delete_tokens().size(), 1u);

    EventRecorder sink;
    ASSERT_TRUE(handle_undo_delete(*token, "clip", sink).ok());
    EXPECT_EQ(read_file(clip), "clip");
    EXPECT_TRUE(fs::exists(clips() / "a.cam.json"));
    EXPECT_TRUE(fs::exists(clips() / "a.marks.json"));
    EXPECT_FALSE(fs::exists(staging));
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0], (std::pair<std::string, json::Json>{"clip-restored", clip.native()}));
    // An undo uses the token up; a second one gets the same answer as an undo after the commit.
    EXPECT_EQ(undo_delete(*token).error(), "that delete has already gone through");
}

TEST_F(Trash, UndoAfterANewClipOfThatNameKeepsTheDeletePending) {
    const fs::path clip = clips() / "a.mp4";
    write_file(clip, "old");
    write_file(clips() / "a.jpg", "thumb");
    auto token = trash_files(clip, clip_sidecar_paths(clip));
    ASSERT_TRUE(token.ok());
    // A new recording takes the name while the old clip is still staged.
    write_file(clip, "new");
    auto r = undo_delete(*token);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "A clip with that name exists now, so the deleted one was not put back.");
    // The refused undo must leave the delete pending with its files staged, because the same token
    // is used again below and then succeeds.
    EXPECT_EQ(pending_delete_tokens(), std::vector<std::string>{*token});
    EXPECT_EQ(read_file(clip), "new");

    // The new clip goes; a thumbnail that exists again stays staged and goes with the
    // staging folder.
    fs::remove(clip);
    // Only the clip itself can block an undo. A sidecar that exists again is kept as it is, and
    // the older staged copy is discarded.
    write_file(clips() / "a.jpg", "new thumb");
    r = undo_delete(*token);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(read_file(clip), "old");
    EXPECT_EQ(read_file(clips() / "a.jpg"), "new thumb");
    EXPECT_FALSE(fs::exists(clips() / ".vantle-trash" / *token));
}

TEST_F(Trash, TheSweeperCommitsAfterFifteenSecondsIntoTheBin) {
    const fs::path clip = clips() / "Game" / "a.mp4";
    write_file(clip, "clip");
    write_file(clips() / "Game" / "a.star", "");
    // Read before staging, so it is no later than the delete's own time. A tick at this time plus
    // 14 s therefore sees an age of at most 14 s, while the later one, 15 s past a fresh reading,
    // sees at least 15 s. The times are passed in, so the test never has to wait.
    const auto staged_at = now_mono();
    auto token = trash_files(clip, clip_sidecar_paths(clip));
    ASSERT_TRUE(token.ok());
    EXPECT_TRUE(due_pending_deletes(staged_at - std::chrono::seconds(1)).empty());
    trash_sweeper_tick(staged_at + std::chrono::milliseconds(14'000));
    EXPECT_EQ(pending_delete_tokens().size(), 1u);
    trash_sweeper_tick(now_mono() + std::chrono::seconds(15));
    EXPECT_TRUE(pending_delete_tokens().empty());
    EXPECT_EQ(undo_delete(*token).error(), "that delete has already gone through");

    const auto entries = list_recycle_entries(clips());
    ASSERT_EQ(entries.size(), 1u);
    // The entry remembers where the clip lived, not the staging folder it came from. The bin sits
    // at the root, while staging was in the Game folder.
    EXPECT_EQ(entries[0].original, clip.native());
    EXPECT_TRUE(entries[0].by_user);
    // The sidecars go into the same bin entry as their clip.
    EXPECT_TRUE(fs::exists(clips() / ".vantle-recycle" / entries[0].id / "a.star"));
    EXPECT_FALSE(fs::exists(clips() / "Game" / ".vantle-trash" / *token));
    // The search starts at the space before the text, so whatever the line begins with does not
    // matter.
    EXPECT_NE(cleanup_log().find(" deleted by you, kept in the bin for 30 days: " + clip.native() + "\n"),
              std::string::npos);
    // Using the bin also records its root, which can then be loaded again.
    EXPECT_EQ(load_remembered_roots(), std::vector<fs::path>{clips()});
}

TEST_F(Trash, CommitsOutsideEveryRootDeleteAndAVanishedStagedFileIsDropped) {
    // This folder is outside the root the fixture set, so there is no bin for it: the commit
    // deletes the files outright and writes no log line.
    const fs::path other = t.path() / "other" / "a.mp4";
    write_file(other, "clip");
    auto token = trash_files(other, {});
    ASSERT_TRUE(token.ok());
    // Committing directly skips the 15-second wait, which is applied by the sweeper.
    commit_pending_delete(*token);
    EXPECT_TRUE(pending_delete_tokens().empty());
    EXPECT_FALSE(fs::exists(t.path() / "other" / ".vantle-trash" / *token));
    EXPECT_EQ(cleanup_log(), "");

    // Someone removed the staged clip: the delete is dropped, not retried forever.
    const fs::path clip = clips() / "b.mp4";
    write_file(clip, "clip");
    write_file(clips() / "b.jpg", "thumb");
    token = trash_files(clip, clip_sidecar_paths(clip));
    ASSERT_TRUE(token.ok());
    // Only the clip disappears from staging; its thumbnail is still there when the commit runs.
    fs::remove(clips() / ".vantle-trash" / *token / "b.mp4");
    commit_pending_delete(*token);
    EXPECT_TRUE(pending_delete_tokens().empty());
    EXPECT_TRUE(list_recycle_entries(clips()).empty());
    EXPECT_TRUE(fs::exists(clips() / ".vantle-trash" / *token / "b.jpg"));  // waits for the hand-on
}

TEST_F(Trash, StartUpHandsLeftoversOnAndLeavesThisRunsFolders) {
    const fs::path trash = clips() / "Game" / ".vantle-trash";
    // Tokens starting with 0 stand for leftovers of another run. This folder holds one clip with
    // two sidecars, and a.cam.mp4 must be taken as a sidecar despite its extension, or the bin
    // would end up with a third entry.
    write_file(trash / "0-0" / "a.jpg", "thumb");
    write_file(trash / "0-0" / "a.mp4", "clip");
    write_file(trash / "0-0" / "a.cam.mp4", "cam");
    // With no clip in it, this folder is removed without making a bin entry.
    write_file(trash / "0-1" / "notes.txt", "no main file");
    // An earlier run with this run's process id (a restarted container) left one too.
    const std::string same_pid = std::to_string(::getpid()) + "-999";
    // The process id in the name cannot decide alone whose folder it is. This one is handed on
    // because its token is not among this run's deletes.
    write_file(trash / same_pid / "b.mp4", "an earlier run's");
    // This run's own delete, still pending.
    write_file(clips() / "Game" / "c.mp4", "pending");
    const auto pending = trash_files(clips() / "Game" / "c.mp4", {});
    ASSERT_TRUE(pending.ok()) << pending.error();
    // Three folders below the root is deeper than the sweep looks, so this leftover must stay
    // untouched.
    write_file(clips() / "A" / "B" / "C" / ".vantle-trash" / "0-2" / "deep.mp4", "too deep");
    sweep_trash_folders(clips(), 0);

    auto entries = list_recycle_entries(clips());
    ASSERT_EQ(entries.size(), 2u);
    // Sorting by original path fixes which entry is which, so the checks do not depend on the
    // listing order.
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.original < y.original; });
    EXPECT_EQ(entries[0].original, (clips() / "Game" / "a.mp4").native());
    EXPECT_EQ(entries[1].original, (clips() / "Game" / "b.mp4").native());
    const fs::path entry = clips() / ".vantle-recycle" / entries[0].id;
    EXPECT_TRUE(fs::exists(entry / "a.jpg"));
    EXPECT_TRUE(fs::exists(entry / "a.cam.mp4"));
    EXPECT_FALSE(fs::exists(trash / "0-0"));
    EXPECT_FALSE(fs::exists(trash / "0-1"));
    EXPECT_FALSE(fs::exists(trash / same_pid));
    EXPECT_TRUE(fs::exists(trash / *pending / "c.mp4"));
    EXPECT_EQ(pending_delete_tokens(), std::vector<std::string>{*pending});
    EXPECT_TRUE(fs::exists(clips() / "A" / "B" / "C" / ".vantle-trash" / "0-2" / "deep.mp4"));
}

// The start-up hand-on runs beside the commands. An undo or a commit takes its delete
// off the pending list before the files move; a sweep at that moment leaves the folder
// to them, so the undo puts the clip back and the commit is the one that bins it.
TEST_F(Trash, ASweepLeavesTheFolderOfADeleteWhoseFilesAreMoving) {
    // Both ways of taking a delete off the list have the same gap before the files move, so both
    // are run against the sweep.
    for (const bool undo : {true, false}) {
        SCOPED_TRACE(undo ? "undo" : "commit");
        // SetUp runs once for the whole test, so the second pass has to clear the first one's
        // state itself.
        trash_testing::reset();
        // The undo pass leaves a.mp4 in place, so the commit pass uses another name.
        const fs::path clip = clips() / "Game" / (undo ? "a.mp4" : "b.mp4");
        write_file(clip, "clip");
        const auto token = trash_files(clip, {});
        ASSERT_TRUE(token.ok()) << token.error();
        const fs::path staged = clips() / "Game" / ".vantle-trash" / *token / clip.filename();
        bool swept = false, still_staged = false;
        // The hook runs after the token has left the pending list and before the files move.
        // Sweeping from inside it hits that moment every time, without threads or timing.
        trash_testing::set_taken_hook([&](const std::string& taken) {
            if (taken != *token) return;
            sweep_trash_folders(clips(), 0);
            swept = true;
            still_staged = fs::exists(staged);
        });
        if (undo) {
            const auto back = undo_delete(*token);
            EXPECT_TRUE(back.ok()) << back.error();
            EXPECT_TRUE(fs::is_regular_file(clip));
            EXPECT_TRUE(list_recycle_entries(clips()).empty());
        } else {
            commit_pending_delete(*token);
            const auto entries = list_recycle_entries(clips());
            // Exactly one entry, with the clip's own path, shows that the sweep did not bin it as
            // well.
            EXPECT_EQ(entries.size(), 1u);
            for (const auto& e : entries) EXPECT_EQ(e.original, clip.native());
        }
        // Guards against the hook never being called, in which case the other checks would pass
        // without testing anything.
        EXPECT_TRUE(swept);
        EXPECT_TRUE(still_staged);
        EXPECT_FALSE(fs::exists(staged.parent_path()));
        EXPECT_TRUE(pending_delete_tokens().empty());
    }
}

TEST_F(Trash, DeleteRefusesLinksAndStagedFiles) {
    Settings s;
    s.output_dir = clips().native();
    const fs::path clip = clips() / "a.mp4";
    write_file(clip, "clip");
    fs::create_symlink(clip, clips() / "link.mp4");
    EventRecorder sink;
    // The link is refused by its own path and its target is left alone.
    auto r = handle_delete_clip(s, (clips() / "link.mp4").native(), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Refusing to operate on a symlink. Delete the link target directly instead.");
    EXPECT_TRUE(fs::exists(clip));

    ASSERT_TRUE(handle_delete_clip(s, clip.native(), sink).ok());
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "clip-deleted");
    const std::string token = sink.events[0].second["undo_token"];
    // The event carries exactly these two members, and its token is the one an undo needs.
    EXPECT_EQ(sink.events[0].second, (json::Json{{"path", clip.native()}, {"undo_token", token}}));
    // The staged file is not a clip any command may touch.
    for (const char* kept : {".vantle-trash", ".vantle-recycle", ".vantle-buffer"}) {
        // For the trash folder the path is the clip really staged above; for the other two a file
        // is made first, so that the refusal is not merely for a missing file.
        const fs::path inside = std::string(kept) == ".vantle-trash" ? clips() / kept / token / "a.mp4"
                                                                     : clips() / kept / "x" / "a.mp4";
        if (!fs::exists(inside)) write_file(inside, "x");
        r = handle_delete_clip(s, inside.native(), sink);
        ASSERT_FALSE(r.ok()) << kept;
        // These folders lie inside the output folder on disk, yet they are treated as outside it.
        EXPECT_EQ(r.error(), "The selected clip is outside Vantle's output folder.") << kept;
    }
    // None of the refused deletes added a pending one or disturbed the first.
    EXPECT_EQ(pending_delete_tokens(), std::vector<std::string>{token});
}

}  // namespace
}  // namespace vantle
