// Deleting clips through the real daemon: delete and undo, the sweeper's commit into the
// recycle bin, the bin's commands, retention after a settings save, and the start-up
// hand-on and shutdown commit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "e2e/harness.h"
#include "mp4/mp4_fixtures.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Follows deleted clips from the clip folder through the staging folder `.vantle-trash` into the
// bin `.vantle-recycle`, and back again by undo or restore. Requests change the state, events
// confirm it, and the tests then look at the files on disk. The commit into the bin happens in the
// background, so wait_bin_entries polls for it. The two ways of deleting, by the user and by
// retention, differ in undo, in how long the bin keeps the clip and in what a restore adds.
fs::path bin_clip_folder(const fs::path& root) { return root / "videos" / "vantle"; }
fs::path bin_cleanup_log(const Daemon& d) { return d.config_dir() / "logs" / "cleanup.log"; }

// Returns null when the reply has no `data`, so callers can test a command without a result with
// is_null.
Json bin_ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << json::dump(reply);
    return reply.contains("data") ? reply["data"] : Json();
}

// The daemon judges a clip's age by its file time, so tests make a clip old by setting it back.
// The ASSERT leaves only this helper; the test itself goes on.
void bin_set_mtime(const fs::path& p, std::int64_t seconds_ago) {
    const timespec t{static_cast<time_t>(::time(nullptr) - seconds_ago), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Polls `list_recycled` until it holds `n` entries; the last list.
Json wait_bin_entries(Daemon& d, int& id, std::size_t n, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Json list;
    do {
        list = bin_ok(d.request(id++, "list_recycled"));
        // More entries than asked for also end the wait, which is why callers check the exact size
        // themselves.
        if (list.size() >= n) return list;
        std::this_thread::sleep_for(500ms);
    } while (std::chrono::steady_clock::now() < until);
    // After the time limit the short list is returned without a failure of its own.
    return list;
}

TEST(RecycleE2E, DeleteUndoCommitAndTheBin) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = bin_clip_folder(d.root());
    const fs::path clip = c / "Game 2024.05.01 - 14.03.22.mp4";
    write_ffmpeg_clip(clip, FfmpegClip{.seconds = 1.0});
    // The two files that share the clip's name must travel with it through delete, undo and
    // restore.
    write_file(c / "Game 2024.05.01 - 14.03.22.cam.json", R"({"v":1,"offset_ms":0,"width":64,"height":48})");
    write_file(c / "Game 2024.05.01 - 14.03.22.marks.json", R"({"marks":[1],"v":1})");
    int id = 1;

    // Deleting through a link is refused before anything moves.
    fs::create_symlink(clip, c / "link.mp4");
    EXPECT_EQ(error_of(d.request(id++, "delete_clip", {{"path", (c / "link.mp4").native()}})),
              "Refusing to operate on a symlink. Delete the link target directly instead.");
    fs::remove(c / "link.mp4");

    // Delete, then undo.
    EXPECT_TRUE(bin_ok(d.request(id++, "delete_clip", {{"path", clip.native()}})).is_null());
    // The token is the daemon's process id and a counter from 0, and it also names the staging
    // folder. The refused delete through the link did not use up a number.
    const std::string token = std::to_string(d.pid()) + "-0";
    auto deleted = d.wait_event("clip-deleted");
    ASSERT_TRUE(deleted);
    EXPECT_EQ((*deleted)["payload"], (Json{{"path", clip.native()}, {"undo_token", token}}));
    const fs::path staging = c / ".vantle-trash" / token;
    for (const char* n : {"Game 2024.05.01 - 14.03.22.mp4", "Game 2024.05.01 - 14.03.22.cam.json",
                          "Game 2024.05.01 - 14.03.22.marks.json"})
        EXPECT_TRUE(fs::exists(staging / n)) << n;
    EXPECT_FALSE(fs::exists(clip));
    // A staged file is not a clip the commands may touch.
    EXPECT_EQ(error_of(d.request(id++, "delete_clip", {{"path", (staging / clip.filename()).native()}})),
              "The selected clip is outside Vantle's output folder.");
    EXPECT_TRUE(bin_ok(d.request(id++, "undo_delete", {{"token", token}, {"kind", "clip"}})).is_null());
    auto restored = d.wait_event("clip-restored");
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["payload"], clip.native());
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(c / "Game 2024.05.01 - 14.03.22.cam.json"));
    EXPECT_TRUE(fs::exists(c / "Game 2024.05.01 - 14.03.22.marks.json"));
    EXPECT_FALSE(fs::exists(staging));

    // Undo while a new clip of that name exists: refused, and the delete stays pending.
    bin_ok(d.request(id++, "delete_clip", {{"path", clip.native()}}));
    deleted = d.wait_event("clip-deleted");
    ASSERT_TRUE(deleted);
    // Read from the event, as each delete gets a token of its own.
    const std::string second = (*deleted)["payload"]["undo_token"];
    write_file(clip, "a new clip");
    EXPECT_EQ(error_of(d.request(id++, "undo_delete", {{"token", second}, {"kind", "clip"}})),
              "A clip with that name exists now, so the deleted one was not put back.");
    // With the new file gone, the name is free for the restore further down.
    fs::remove(clip);

    // Left alone, the sweeper commits it into the bin within about 23 s.
    const Json list = wait_bin_entries(d, id, 1, 120s);
    ASSERT_EQ(list.size(), 1u) << json::dump(list);
    const Json& entry = list[0];
    EXPECT_EQ(entry["by_user"], true);
    EXPECT_EQ(entry["kind"], "clip");
    EXPECT_EQ(entry["original"], clip.native());
    EXPECT_EQ(entry["name"], clip.filename().native());
    EXPECT_EQ(entry["root"], c.native());
    EXPECT_NE(read_file(bin_cleanup_log(d)).find("deleted by you, kept in the bin for 30 days: " + clip.native()),
              std::string::npos);
    // Once the clip is in the bin its undo token is spent, and only restore_recycled brings it
    // back.
    EXPECT_EQ(error_of(d.request(id++, "undo_delete", {{"token", second}, {"kind", "clip"}})),
              "that delete has already gone through");

    // The bin's refusals, then the restore.
    EXPECT_EQ(error_of(d.request(id++, "restore_recycled", {{"entryId", "../x"}})), "That is not a deleted clip.");
    // "../x" above is refused for its form, while "1-2-3" has the right form but matches no entry.
    EXPECT_EQ(error_of(d.request(id++, "restore_recycled", {{"entryId", "1-2-3"}})),
              "That clip is no longer in the bin.");
    EXPECT_TRUE(bin_ok(d.request(id++, "restore_recycled", {{"entryId", entry["id"]}})).is_null());
    restored = d.wait_event("clip-restored");
    ASSERT_TRUE(restored);
    EXPECT_EQ((*restored)["payload"], clip.native());
    EXPECT_TRUE(fs::exists(clip));
    EXPECT_TRUE(fs::exists(c / "Game 2024.05.01 - 14.03.22.marks.json"));
    // A clip the user deleted comes back without a star; one removed by retention gets one, as the
    // next test shows.
    EXPECT_FALSE(fs::exists(c / "Game 2024.05.01 - 14.03.22.star"));

    // Emptying counts every entry folder it removes.
    write_file(c / ".vantle-recycle" / "5-5-5" / "recycled.json",
               R"({"original":"/x/a.mp4","deleted_at":5,"size_bytes":1,"by_user":true})");
    // The note names no kind, so "screenshot" has to come from the rest of the entry, such as the
    // .png name. With deletion time 6 against 5 it is listed first.
    write_file(c / ".vantle-recycle" / "5-5-6" / "recycled.json",
               R"({"original":"/x/b.png","deleted_at":6,"size_bytes":1,"by_user":false})");
    EXPECT_EQ(bin_ok(d.request(id++, "list_recycled"))[0]["kind"], "screenshot");
    // Only the two entries written by hand are left, since the committed clip was restored before.
    EXPECT_EQ(bin_ok(d.request(id++, "empty_recycled")), 2);
    EXPECT_FALSE(fs::exists(c / ".vantle-recycle"));
}

TEST(RecycleE2E, RetentionPreviewAndAPassAfterASave) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    const fs::path c = bin_clip_folder(d.root());
    const fs::path goes = c / "Old 2024.05.01 - 14.03.22.mp4";
    const fs::path starred = c / "Starred 2024.05.01 - 14.03.23.mp4";
    for (const auto& p : {goes, starred}) write_ffmpeg_clip(p, FfmpegClip{.description = "vantle_game:Dota 2"});
    // An empty file is enough: the star is the file's presence, not its content.
    write_file(c / "Starred 2024.05.01 - 14.03.23.star", "");
    // Eight days is one day past the limit of seven set below. Both clips are equally old, so only
    // the star can spare one.
    bin_set_mtime(goes, 8 * 86'400);
    bin_set_mtime(starred, 8 * 86'400);
    int id = 1;

    const Json preview = bin_ok(d.request(id++, "retention_preview", {{"retention_days", 7}}));
    // The preview leaves out the starred clip and removes nothing. `bin_days` is 3 here, against
    // the 30 days given to clips the user deletes.
    EXPECT_EQ(preview, (Json{{"bin_days", 3},
                             {"count", 1},
                             {"oldest", {goes.filename().native()}},
                             {"size_bytes", fs::file_size(goes)}}));
    // Text, 2 to the power 32, a negative number and a fractional type all count as no limit, so
    // nothing would be removed.
    for (const Json& off : {Json("30"), Json(4294967296ULL), Json(-1), Json(7.0)})
        EXPECT_EQ(bin_ok(d.request(id++, "retention_preview", {{"retention_days", off}}))["count"], 0) << off;

    bin_ok(d.request(id++, "save_settings", {{"settings", {{"retention_days", 7}}}}));
    auto deleted = d.wait_event("clip-deleted", 60s);
    ASSERT_TRUE(deleted);
    // The null token means that a clip removed by retention cannot be undone, only restored from
    // the bin.
    EXPECT_EQ((*deleted)["payload"], (Json{{"path", goes.native()}, {"undo_token", nullptr}}));
    const std::string summary =
        "sweeping 1 clip(s), sparing 1 starred or shared (days=Some(7), cap_gb=None, bin=3d)";
    EXPECT_TRUE(d.wait_stderr("[vantle/retention] " + summary));
    EXPECT_NE(read_file(bin_cleanup_log(d)).find(summary), std::string::npos);
    EXPECT_FALSE(fs::exists(goes));
    EXPECT_TRUE(fs::exists(starred));

    const Json list = bin_ok(d.request(id++, "list_recycled"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["by_user"], false);
    bin_ok(d.request(id++, "restore_recycled", {{"entryId", list[0]["id"]}}));
    ASSERT_TRUE(d.wait_event("clip-restored"));
    EXPECT_TRUE(fs::exists(goes));
    // The restored clip is still older than the limit. The star keeps the next retention pass from
    // taking it away again.
    const fs::path star = c / "Old 2024.05.01 - 14.03.22.star";
    ASSERT_TRUE(fs::exists(star));
    EXPECT_EQ(fs::file_size(star), 0u);
}

TEST(RecycleE2E, StartUpHandsOnLeftoversAndQuitCommitsPendingDeletes) {
    TempDir root;
    const fs::path c = bin_clip_folder(root.path());
    // The folder name has the form of a token from another process, so the daemon sees it as a
    // delete that was never finished.
    write_ffmpeg_clip(c / ".vantle-trash" / "0-0" / "Left 2024.05.01 - 14.03.22.mp4", FfmpegClip{});
    write_file(c / ".vantle-trash" / "0-0" / "Left 2024.05.01 - 14.03.22.marks.json", "{}");
    const fs::path pending = c / "Pending 2024.05.01 - 14.03.22.mp4";
    write_ffmpeg_clip(pending, FfmpegClip{});
    Daemon::Options o;
    o.root = root.path();
    {
        Daemon d(o);
        ASSERT_TRUE(d.wait_event("daemon-ready"));
        EXPECT_TRUE(d.wait_stderr("trash: handed on 1 staging dir(s) from a previous run at " +
                                  (c / ".vantle-trash").native()));
        int id = 1;
        const Json list = wait_bin_entries(d, id, 1, 30s);
        ASSERT_EQ(list.size(), 1u);
        // The original path is derived from where the staging folder lies, two levels up, as no
        // note was written beside the clip.
        EXPECT_EQ(list[0]["original"], (c / "Left 2024.05.01 - 14.03.22.mp4").native());

        bin_ok(d.request(id++, "delete_clip", {{"path", pending.native()}}));
        // Quitting straight after the delete leaves the sweeper no time, so the commit has to
        // happen during shutdown, before the exit code is given.
        bin_ok(d.request(id++, "quit"));
        EXPECT_EQ(d.wait_exit(), 0);
    }
    // Both are in the bin now, and no staging folder is left.
    EXPECT_TRUE(!fs::exists(c / ".vantle-trash") || fs::is_empty(c / ".vantle-trash"));
    std::vector<std::string> originals;
    for (const auto& e : fs::directory_iterator(c / ".vantle-recycle")) {
        const Json note = *json::parse_json(read_file(e.path() / "recycled.json"));
        originals.push_back(note["original"]);
    }
    // A directory is read in no fixed order, so the paths are sorted before they are compared.
    std::sort(originals.begin(), originals.end());
    EXPECT_EQ(originals, (std::vector<std::string>{(c / "Left 2024.05.01 - 14.03.22.mp4").native(), pending.native()}));
}

}  // namespace
}  // namespace vantle::testing
