/*
 * Checks which game corrections reach the web service and how they are batched. Each test calls
 * the sending code against a fake in-process service, then reads the request log and the count of
 * corrections marked as sent. That sent set belongs to the process and not to a test, so the
 * fixture empties it before and after each one. The tests cover repeats, batches of 20, a failed
 * request, the set's size limit and renames read from clip files.
 */
#include "game_fixes/reports.h"

#include <gtest/gtest.h>

#include "mp4/mp4_fixtures.h"
#include "web/fake_service.h"

namespace vantle::game_fixes {
namespace {

using testing::FakeReply;
using testing::FakeService;

constexpr const char* kReportPath = "/api/game-fixes";

// The number makes each subject unique, so ranges that do not overlap give corrections the sent
// set has not seen: numbered(0, 45) yields g0.exe to g44.exe.
std::vector<GameFixReport> numbered(int from, int count) {
    std::vector<GameFixReport> out;
    for (int i = from; i < from + count; ++i) out.push_back({"game", "g" + std::to_string(i) + ".exe", "G"});
    return out;
}

class GameFixReports : public ::testing::Test {
protected:
    void SetUp() override {
        fake.use_in_process();
        fake.reply("POST", kReportPath, FakeReply{200, "{}"});
        reports_testing::clear_sent();
    }
    void TearDown() override { reports_testing::clear_sent(); }
    std::size_t posts() const { return fake.requests().size(); }
    FakeService fake;
};

TEST_F(GameFixReports, SendsWhatWasNotSentBefore) {
    // The repeated foo.exe row is dropped within a single call, so three reports become two fixes
    // in the body.
    const std::vector<GameFixReport> reports = {
        {"game", "foo.exe", "Foo"}, {"game", "foo.exe", "Foo"}, {"not_game", "steam.exe", ""}};
    send_game_fix_reports(reports);
    ASSERT_EQ(posts(), 1u);
    const auto req = fake.requests()[0];
    EXPECT_EQ(req.body, R"({"fixes":[{"kind":"game","subject":"foo.exe","value":"Foo"},)"
                        R"({"kind":"not_game","subject":"steam.exe","value":""}]})");
    EXPECT_EQ(req.header("content-type"), "application/json");
    send_game_fix_reports(reports);
    EXPECT_EQ(posts(), 1u);
    // 45 new ones go 20, 20 and 5 to a request.
    send_game_fix_reports(numbered(0, 45));
    const auto log = fake.requests();
    ASSERT_EQ(log.size(), 4u);
    // log[0] is the two-fix request from above, so the batches of the 45 are entries 1 to 3.
    for (std::size_t i = 1; i < 4; ++i) {
        const auto body = json::parse_json(log[i].body);
        ASSERT_TRUE(body.ok());
        EXPECT_EQ((*body)["fixes"].size(), i < 3 ? 20u : 5u);
    }
}

TEST_F(GameFixReports, AFailedRequestDropsTheRestUnmarked) {
    // 60 corrections need three requests. The second gets a 500, so the third is not made: two
    // posts, and just the first 20 are marked as sent.
    fake.script("POST", kReportPath, {FakeReply{200, "{}"}, FakeReply{500, "{}"}, FakeReply{200, "{}"}});
    send_game_fix_reports(numbered(0, 60));
    EXPECT_EQ(posts(), 2u);
    EXPECT_EQ(reports_testing::sent_count(), 20u);
    // The same corrections made again send those not accepted: 40 in two requests.
    send_game_fix_reports(numbered(0, 60));
    EXPECT_EQ(posts(), 4u);
    EXPECT_EQ(reports_testing::sent_count(), 60u);
}

TEST_F(GameFixReports, TheSentSetIsEmptiedBeforeItGrowsPastItsLimit) {
    // 4090 held plus 10 new would pass the limit. The set is emptied first and then takes the new
    // ones, which leaves 10 and not 4100.
    reports_testing::mark_sent(numbered(0, 4090));
    ASSERT_EQ(reports_testing::sent_count(), 4090u);
    send_game_fix_reports(numbered(5000, 10));
    EXPECT_EQ(reports_testing::sent_count(), 10u);
}

TEST_F(GameFixReports, RenamesComeFromTheClipsStoredNames) {
    char tmpl[] = "/tmp/vantle-rep-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // the paths are built after this call.
    ASSERT_TRUE(::mkdtemp(tmpl));
    const std::filesystem::path root = tmpl, clips = root / "clips", outside = root / "elsewhere";
    using testing::FfmpegClip;
    // Of the five paths passed below, a.mp4 alone gives a report: case.mp4 differs from the new
    // name in letter case alone, untagged.mp4 stores no name, b.mp4 lies outside the output folder
    // and missing.mp4 does not exist.
    testing::write_ffmpeg_clip(clips / "a.mp4", FfmpegClip{.description = "vantle_game:Halo"});
    testing::write_ffmpeg_clip(clips / "case.mp4", FfmpegClip{.description = "vantle_game:halo mcc"});
    testing::write_ffmpeg_clip(clips / "untagged.mp4", FfmpegClip{});
    testing::write_ffmpeg_clip(outside / "b.mp4", FfmpegClip{.description = "vantle_game:Halo 2"});
    Settings settings;
    settings.output_dir = clips.string();
    report_clip_renames(settings,
                        {(clips / "a.mp4").string(), (clips / "case.mp4").string(), (clips / "untagged.mp4").string(),
                         (outside / "b.mp4").string(), (clips / "missing.mp4").string()},
                        " Halo MCC ");
    ASSERT_EQ(posts(), 1u);
    // The new name was passed with spaces around it and is sent trimmed.
    EXPECT_EQ(fake.requests()[0].body, R"({"fixes":[{"kind":"rename","subject":"Halo","value":"Halo MCC"}]})");
    // Nothing left to say: no request at all.
    report_clip_renames(settings, {(clips / "case.mp4").string()}, "Halo MCC");
    EXPECT_EQ(posts(), 1u);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vantle::game_fixes
