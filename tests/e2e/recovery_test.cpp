// Unfinished sessions through the real daemon: a session left in the clip folder by a
// process that died is announced at start-up, listed, recovered into a clip or
// discarded; bad ids are refused.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "buffer/session_fixture.h"
#include "buffer/spill.h"
#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Lays out session folders as a stopped process would leave them, starts a daemon on that root and
// follows each session to its end. One session is recovered into a clip and the other is
// discarded, with ids taken from the folder names. The folders must exist before the daemon
// starts, because it is the start-up scan that announces them and prunes the rest.
fs::path clips_under(const fs::path& root) { return root / "videos" / "vantle"; }

TEST(RecoveryE2E, AnnouncesListsRecoversAndDiscards) {
    TempDir root;
    const fs::path clips = clips_under(root.path());
    // The folders carry the id of a process that has ended, so the daemon does not take them for a
    // recording still in progress.
    const std::uint32_t pid = dead_pid();
    FixtureSession recorded;
    recorded.game = "Fake Game";
    recorded.started_at_ms = 1772373909000;
    const fs::path recover_me = write_video_folder(clips, pid, 0, recorded, h264_video(31, 5, 10));
    FixtureSession other = recorded;
    other.id = 0xbb;
    other.started_at_ms = 1772370000000;
    // This session is only listed and discarded, so its frames need not be real video, unlike
    // those of the one to be recovered.
    const fs::path discard_me = write_video_folder(clips, pid, 1, other, dummy_video(40, 1000));
    // A session's id is the process id and the folder's number, for example "4321-0".
    const std::string recover_id = fmt::format("{}-0", pid), discard_id = fmt::format("{}-1", pid);
    // A dead run's segments without a journal: nothing can use them.
    const fs::path leftover = clips / ".vantle-buffer" / fmt::format("{}-7", pid);
    write_file(leftover / "00000000.seg", "x");

    Daemon::Options opts;
    opts.root = root.path();
    Daemon d(opts);
    const auto announced = d.wait_event("unfinished-session", 60s);
    ASSERT_TRUE(announced) << d.stderr_text();
    const Json& payload = (*announced)["payload"];
    ASSERT_EQ(payload.size(), 2u) << json::dump(payload);
    EXPECT_EQ(payload[0]["id"], recover_id);
    EXPECT_EQ(payload[0]["game"], "Fake Game");
    EXPECT_EQ(payload[0]["seconds"], 31);
    EXPECT_EQ(payload[0]["folder"], recover_me.string());
    EXPECT_EQ(payload[1]["id"], discard_id);
    EXPECT_TRUE(d.wait_stderr("session: 2 unfinished session(s) can be recovered"));

    const Json listed = d.request(1, "list_unfinished_sessions");
    ASSERT_EQ(listed["ok"], true) << json::dump(listed);
    EXPECT_EQ(listed["data"], payload);
    // Start-up prunes what no listed session needs, and keeps the listed ones.
    for (int i = 0; i < 100 && fs::exists(leftover); ++i) std::this_thread::sleep_for(100ms);
    // The pruning runs beside the requests, so the loop above gives it up to 100 waits of 100 ms,
    // about 10 s.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(recover_me));

    // A path-like id and a number are refused for their form. The well-formed "1-999" below gets a
    // different message, because it only names nothing.
    EXPECT_EQ(error_of(d.request(2, "recover_session", {{"sessionId", "../x"}})),
              "That is not a session Vantle can recover.");
    EXPECT_EQ(error_of(d.request(3, "recover_session", {{"sessionId", 12}})),
              "That is not a session Vantle can recover.");
    EXPECT_EQ(error_of(d.request(4, "discard_session", {{"sessionId", "1-999"}})), "That session is no longer there.");

    const Json recovered = d.request(5, "recover_session", {{"sessionId", recover_id}}, 120s);
    ASSERT_EQ(recovered["ok"], true) << json::dump(recovered) << d.stderr_text();
    const std::string path = recovered["data"]["path"];
    EXPECT_EQ(fs::path(path).parent_path(), clips);
    EXPECT_TRUE(fs::exists(path));
    const auto saved = d.wait_event("clip-saved");
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["payload"], path);
    // Once the clip is saved the session folder goes, so the same session cannot be offered again.
    EXPECT_FALSE(fs::exists(recover_me));

    const Json discarded = d.request(6, "discard_session", {{"sessionId", discard_id}});
    ASSERT_EQ(discarded["ok"], true) << json::dump(discarded);
    EXPECT_TRUE(discarded["data"].is_null());
    EXPECT_FALSE(fs::exists(discard_me));
    // With nothing left the list is an empty array, not null.
    EXPECT_EQ(d.request(7, "list_unfinished_sessions")["data"], Json::array());
}

}  // namespace
}  // namespace vantle::testing
