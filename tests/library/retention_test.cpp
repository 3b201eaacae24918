// Retention: which clips a pass picks, which files count as the daemon's clips, the
// orphan sweep on a manual time line, and a pass that deletes for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "capture/sim_helpers.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "library/recycle.h"
#include "library/retention.h"
#include "mp4/mp4_fixtures.h"

namespace vantle {
namespace {

using testing::EventRecorder;
using testing::TempDir;
using testing::write_file;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint64_t kGb = 1'073'741'824;

// Sets a file's modification time to `when`.
void set_retention_mtime(const fs::path& p, std::int64_t when) {
    // Access and modification time both get this value. A failed assertion here ends only this
    // helper; the calling test runs on, marked as failed.
    const timespec t{static_cast<time_t>(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

RetentionCandidate cand(const char* name, std::int64_t days_old, std::uint64_t size, bool prot = false) {
    return {fs::path(name), kNow - days_old * 86'400, 0, size, prot};
}

std::vector<std::string> pick_names(const RetentionSelection& s) {
    std::vector<std::string> out;
    for (const auto& p : s.picks) out.push_back(p.path.native() + ":" + p.reason);
    return out;
}

TEST(Retention, SelectionByAgeAndBudget) {
    // Four halves and one whole make 3 GiB. The ages are out of order, so the oldest-first results
    // below depend on sorting.
    const std::vector<RetentionCandidate> clips = {
        cand("new", 1, kGb / 2), cand("old", 8, kGb / 2), cand("older", 9, kGb / 2),
        cand("starred", 10, kGb, true), cand("mid", 3, kGb / 2),
    };
    struct Case {
        const char* what;
        std::optional<std::uint32_t> days, budget;
        std::vector<std::string> picks;
        std::uint64_t still_over;
    };
    // With 8 days and 1 GiB, only the 9-day clip is before the cut-off. That leaves 2.5 GiB, 1.5
    // over the budget, so the three other unprotected halves go and the starred 1 GiB just fits.
    // The huge age needs 64-bit seconds: 4,000,000,000 days times 86,400 would wrap in 32 bits and
    // could put the cut-off in the wrong place.
    const Case cases[] = {
        {"age 7: old ones, never the starred", 7, std::nullopt, {"older:age", "old:age"}, 0},
        {"age 0 and budget 0 are off", 0, 0, {}, 0},
        {"neither set", std::nullopt, std::nullopt, {}, 0},
        {"budget 2 GiB of 3: oldest unprotected until 1 GiB is picked", std::nullopt, 2,
         {"older:disk budget", "old:disk budget"}, 0},
        {"age first (8 days ago exactly is not before the cut-off), then budget", 8, 1,
         {"older:age", "old:disk budget", "mid:disk budget", "new:disk budget"}, 0},
        {"budget 1 GiB: every unprotected clip", std::nullopt, 1,
         {"older:disk budget", "old:disk budget", "mid:disk budget", "new:disk budget"}, 0},
        {"a huge age reaches nothing", 4'000'000'000u, std::nullopt, {}, 0},
    };
    for (const auto& c : cases) {
        const auto sel = select_for_retention(clips, c.days, c.budget, kNow);
        EXPECT_EQ(pick_names(sel), c.picks) << c.what;
        EXPECT_EQ(sel.still_over, c.still_over) << c.what;
    }
    // Only the starred clip stays, and it alone is over the budget by 1 GiB.
    const auto sel = select_for_retention({cand("starred", 1, 2 * kGb, true), cand("x", 1, 1)}, std::nullopt, 1, kNow);
    // The total is 2 GiB and 1 byte. The one-byte clip is picked even though this cannot meet the
    // budget; what remains over is reported.
    EXPECT_EQ(pick_names(sel), std::vector<std::string>{"x:disk budget"});
    EXPECT_EQ(sel.still_over, kGb);
}

TEST(Retention, OnlyTheDaemonsOwnClipsAreCandidates) {
    TempDir t;
    const fs::path c = t.path();
    // The recording's 5 bytes and the camera's 3 give the size of 8 expected below; the 2 bytes of
    // a.audio.json are not counted.
    write_file(c / "a.mp4", "12345");
    write_file(c / "a.audio.json", "{}");
    write_file(c / "a.cam.mp4", "123");
    write_file(c / "a.star", "");
    // This clip has no sidecar; its description tag alone makes it a candidate. plain.mp4 is the
    // same movie without the tag and is passed over.
    write_file(c / "Game" / "Tagged.MP4",
               testing::build_mp4(testing::MovieSpec{.tracks = {testing::TrackSpec{}}, .description = "vantle_game:X"}));
    write_file(c / "plain.mp4", testing::build_mp4(testing::MovieSpec{.tracks = {testing::TrackSpec{}}}));
    // This movie and x.cam.mp4 both have a sidecar and still do not count: one is a temporary
    // file, the other a camera recording and not a clip of its own.
    write_file(c / "b__tmp.mp4", "x");
    write_file(c / "b__tmp.inputs.json", "{}");
    write_file(c / "x.cam.mp4", "x");
    write_file(c / "x.cam.json", "{}");
    // The search goes two folders down: A/B is reached, A/B/C is not, though both clips have a
    // sidecar.
    write_file(c / "A" / "B" / "deep.mp4", "x");
    write_file(c / "A" / "B" / "deep.share.json", "{}");
    write_file(c / "A" / "B" / "C" / "deeper.mp4", "x");
    write_file(c / "A" / "B" / "C" / "deeper.marks.json", "{}");
    write_file(c / ".hidden" / "h.mp4", "x");
    write_file(c / ".hidden" / "h.marks.json", "{}");
    write_file(c / "$RECYCLE.BIN" / "r.mp4", "x");
    write_file(c / "$RECYCLE.BIN" / "r.marks.json", "{}");

    auto found = collect_retention_candidates(c);
    std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.path < y.path; });
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].path, c / "A" / "B" / "deep.mp4");
    EXPECT_TRUE(found[0].is_protected);  // shared
    EXPECT_EQ(found[1].path, c / "Game" / "Tagged.MP4");
    EXPECT_FALSE(found[1].is_protected);
    EXPECT_EQ(found[2].path, c / "a.mp4");
    EXPECT_EQ(found[2].size_bytes, 8u);  // the camera recording counts
    EXPECT_TRUE(found[2].is_protected);
}

TEST(Retention, OrphanSweepOnAnHourLongTimeLine) {
    TempDir t;
    const fs::path c = t.path();
    // The cases use two ages on either side of the limit: a file 1,800 seconds old is kept, one of
    // 7,200 is old enough to be swept.
    const std::int64_t two_hours_ago = kNow - 7200;
    struct Case {
        const char* name;
        const char* bytes;
        std::int64_t mtime;
        bool orphan;
    };
    // An empty star without its clip is an orphan and one with content is not, while
    // gone.marks.json goes despite its content. Suffixes match without regard to letter case, as
    // s.AUTO.JSON.TMP shows.
    const Case cases[] = {
        {"old.cam.mp4", "x", two_hours_ago, true},
        {"fresh.cam.mp4", "x", kNow - 1800, false},
        {"Clip.MP4", "clip", two_hours_ago, false},
        {"Clip.star", "", two_hours_ago, false},  // its clip is Clip.MP4
        {"Clip.share.json", "{}", two_hours_ago, false},
        {"lone.star", "", two_hours_ago, true},
        {"kept.star", "mine", two_hours_ago, false},  // holds something: the user's file
        {"gone.marks.json", "{}", two_hours_ago, true},
        {"save.cam__tmp.mp4", "x", two_hours_ago, true},
        {"s.AUTO.JSON.TMP", "x", two_hours_ago, true},
        {".star", "", two_hours_ago, false},  // no stem
        {"notes.txt", "x", two_hours_ago, false},
        {"Sub/gone.vantle-game", "x", two_hours_ago, true},
    };
    for (const auto& k : cases) {
        write_file(c / k.name, k.bytes);
        set_retention_mtime(c / k.name, k.mtime);
    }
    auto found = sweep_orphans(c, kNow);
    std::vector<fs::path> want;
    for (const auto& k : cases)
        if (k.orphan) want.push_back(c / k.name);
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);

    // The tidy step removes them and leaves everything else.
    retention_tidy(c, kNow, nullptr);
    for (const auto& k : cases) EXPECT_EQ(fs::exists(c / k.name), !k.orphan) << k.name;
}

TEST(Retention, APassWithoutBinDaysDeletesForGoodAndForgetsGoneRoots) {
    TempDir t;
    ::setenv("VANTLE_SANDBOX", t.path().c_str(), 1);
    // The reset comes after VANTLE_SANDBOX has changed, so that the config folder is looked up
    // inside this test's directory; the log read at the end is expected there.
    config_dir_testing::reset_for_tests();
    const fs::path c = t.path() / "clips";
    write_file(c / "old.mp4", "x");
    write_file(c / "old.audio.json", "{}");
    // The name only resembles a share sidecar. This file neither protects old.mp4 from the pass
    // nor goes with it.
    write_file(c / "old.share.json.bak", "unrelated");
    write_file(c / "kept.mp4", "x");
    write_file(c / "kept.audio.json", "{}");
    // run_retention takes no time argument, so the age is counted from the real clock and not from
    // kNow: 9 days against a limit of 7.
    set_retention_mtime(c / "old.mp4", static_cast<std::int64_t>(wall_seconds_now()) - 9 * 86'400);
    // This folder was never created, so the pass drops it from the remembered roots; c exists and
    // stays.
    remember_recycle_root(t.path() / "gone");
    remember_recycle_root(c);
    Settings s;
    s.output_dir = c.native();
    s.retention_days = 7;
    s.recycle_days = 0;
    auto state = std::make_shared<SharedState>(std::move(s));
    EventRecorder sink;
    run_retention(sink, state);
    EXPECT_FALSE(fs::exists(c / "old.mp4"));
    EXPECT_FALSE(fs::exists(c / "old.audio.json"));
    EXPECT_TRUE(fs::exists(c / "old.share.json.bak"));
    EXPECT_TRUE(fs::exists(c / "kept.mp4"));
    // One event stands for the whole group, sidecar included. Its token is null because with no
    // bin days nothing is kept that could be restored.
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].first, "clip-deleted");
    EXPECT_EQ(sink.events[0].second, (json::Json{{"path", (c / "old.mp4").native()}, {"undo_token", nullptr}}));
    EXPECT_EQ(load_remembered_roots(), std::vector<fs::path>{c});
    const std::string log = testing::read_file(t.path() / "config" / "vantle" / "logs" / "cleanup.log");
    // These checks match the log wording exactly, so a changed message fails here. The clip's
    // single byte shows as 0 MB.
    EXPECT_NE(log.find("sweeping 1 clip(s), sparing 0 starred or shared (days=Some(7), cap_gb=None, bin=0d)"),
              std::string::npos);
    EXPECT_NE(log.find("deleted for good (age, 0 MB: " + (c / "old.mp4").native() + ")"), std::string::npos);
}

TEST(Retention, PreviewReportsWhatAPassWouldTake) {
    TempDir t;
    const fs::path c = t.path();
    for (const char* n : {"a", "b", "c", "d"}) {
        // The inputs sidecar makes each movie a candidate; only the 2 bytes of the movie count, so
        // four give 8.
        write_file(c / (std::string(n) + ".mp4"), "xx");
        write_file(c / (std::string(n) + ".inputs.json"), "{}");
    }
    set_retention_mtime(c / "a.mp4", kNow - 40 * 86'400);
    set_retention_mtime(c / "b.mp4", kNow - 39 * 86'400);
    set_retention_mtime(c / "c.mp4", kNow - 38 * 86'400);
    set_retention_mtime(c / "d.mp4", kNow - 31 * 86'400);
    // All four are past 30 days, but the list of oldest stops at three names; d.mp4 shows only in
    // the count and the size.
    EXPECT_EQ(retention_preview_json(c, 3, 30, std::nullopt, kNow),
              (json::Json{{"bin_days", 3}, {"count", 4}, {"oldest", {"a.mp4", "b.mp4", "c.mp4"}}, {"size_bytes", 8}}));
    EXPECT_EQ(retention_preview_json(c, 0, std::nullopt, std::nullopt, kNow),
              (json::Json{{"bin_days", 0}, {"count", 0}, {"oldest", json::Json::array()}, {"size_bytes", 0}}));
}

}  // namespace
}  // namespace vantle
