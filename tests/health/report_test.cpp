// The health report: the capture-health thread on a manual clock sends the rows, the
// waiting first steps and the release counters to the fake service, and subtracts what
// the service accepted.
#include "health/report.h"

#include <gtest/gtest.h>

#include "game_fixes/catalog.h"
#include "health/event_taps.h"
#include "health/health_fixture.h"
#include "json/writer.h"
#include "settings/record.h"
#include "web/fake_service.h"

namespace vantle {
namespace {

using namespace std::chrono_literals;
using json::Json;

// Adds to the home a fake service, sharing switched on and one first step that still waits to be
// sent. Tests either run the thread's loop on the manual clock or call health_report_cycle() once
// by hand.
class HealthReportTest : public testing::HealthHomeTest {
protected:
    void SetUp() override {
        // Has to run first: it clears the taps and tables that the next lines fill.
        HealthHomeTest::SetUp();
        health::register_capture_health_tap();
        fake.use_in_process();
        Settings s;
        s.share_capture_health = true;
        // Switches on the release counters too, so the tests can add to them without calling
        // release_health_switch.
        apply_health_setting(s);
        auto& slot = first_steps_slot();
        std::lock_guard<std::mutex> lk(slot.mu);
        // The step is both done and waiting. A report that is accepted empties only the waiting
        // list, so "first_start" stays in done. The lock is held to the end of SetUp.
        slot.record = FirstSteps{true, {"first_start"}, {"first_start"}};
    }
    void TearDown() override {
        // The counter hook and the stored fixes outlive the fixture. Emptying the fixes keeps a
        // flag set by one test from stopping the reports of the next, and it is done before the
        // base removes the temporary folder.
        capture::set_capture_trouble_counter(nullptr);
        (void)game_fixes::store_game_fixes({});
        HealthHomeTest::TearDown();
    }
    void start(const std::string& name, const std::string& exe) {
        (void)sink->emit("game-started", Json{{"name", name}, {"executable", exe}});
    }
    // Runs the thread for `looks` rounds of 300 s.
    void run_thread(int looks) {
        // The loop runs on the test's own thread and waits on the manual clock, so hours pass at
        // once and the results can be checked as soon as it returns. The condition is true `looks`
        // times, then false.
        capture_health_thread(*clock, [&] { return looks-- > 0; });
    }
    std::vector<testing::FakeRequest> reports() const { return fake.requests_to("POST", "/api/capture-health"); }

    testing::FakeService fake;
};

TEST_F(HealthReportTest, FirstReportAfter300SecondsSubtractsWhatWasAccepted) {
    fake.reply("POST", "/api/capture-health", {204, ""});
    {
        std::map<std::string, ReleaseCounts> old;
        old["0.7.50"].saves = 2;
        ASSERT_TRUE(write_file_atomic(config / "release-health.json", release_health_text(old)).ok());
        release_health_switch(false);
        // Switching off deleted the file, so the old row is written again; switching on then loads
        // it beside the current version.
        ASSERT_TRUE(write_file_atomic(config / "release-health.json", release_health_text(old)).ok());
        release_health_switch(true);
    }
    release_health_add(&ReleaseCounts::starts);
    start("B", "b.exe");
    // B gets 10 seconds, because the start of A at 10 s ends its session.
    clock->advance(10s);
    start("A", "a.exe");  // still running when the report goes

    run_thread(1);
    auto sent = reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("authorization"), "");
    auto body = json::parse_json(sent[0].body);
    ASSERT_TRUE(body.ok()) << sent[0].body;
    // Parsing and dumping again gives the same bytes only if the body had no extra spaces and its
    // members were already in the dump's order.
    EXPECT_EQ(json::dump(*body), sent[0].body);  // compact, members in byte order
    EXPECT_EQ((*body)["steps"], Json::array({"first_start"}));
    ASSERT_EQ((*body)["rows"].size(), 2u);
    // Rows are ordered by exe, so a.exe comes first although B started earlier. A started at 10 s
    // and the report goes at 310 s, which gives 300 seconds for a session that is still open.
    EXPECT_EQ((*body)["rows"][0], (Json{{"exe", "a.exe"}, {"name", "A"}, {"sessions", 1}, {"seconds", 300},
                                        {"stalls", 0}, {"black", 0}, {"frozen", 0}, {"errors", 0}}));
    EXPECT_EQ((*body)["rows"][1]["seconds"], 10);
    ASSERT_EQ((*body)["release"].size(), 2u);
    EXPECT_EQ((*body)["release"][0]["version"], "0.7.50");
    EXPECT_EQ((*body)["release"][0]["saves"], 2);
    EXPECT_EQ((*body)["release"][1]["starts"], 1);
    EXPECT_EQ((*body)["release"][1]["encoders"], Json::object());

    // The running game's row stays at zero, the other goes; the old version goes, the
    // current one stays at zero; the waiting steps are emptied.
    auto rows = read_capture_health(file("capture-health.json"));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows["a.exe"].all_zero());
    auto release = read_release_health(file("release-health.json"));
    ASSERT_EQ(release.size(), 1u);
    EXPECT_TRUE(release["0.7.51"].all_zero());
    EXPECT_EQ(file("first-steps.json"), R"({"counted":true,"done":["first_start"],"waiting":[]})");
}

TEST_F(HealthReportTest, FailedSendKeepsEverythingAndRetriesAnHourLater) {
    // The answers are used in order: the first send gets 500, the second 200.
    fake.script("POST", "/api/capture-health", {{500, ""}, {200, ""}});
    start("A", "a.exe");
    // Twelve rounds reach 3,600 s, still before the retry, so there is one request. The thirteenth
    // round, run below, reaches 300 + 3,600 = 3,900 s.
    run_thread(12);  // 300 s: fails; the retry is due at 3,900 s
    ASSERT_EQ(reports().size(), 1u);
    // The step leaves the waiting list only after an accepted send, so the failed one keeps it for
    // the retry.
    EXPECT_EQ(first_steps_slot().record->waiting, std::vector<std::string>{"first_start"});
    run_thread(1);
    ASSERT_EQ(reports().size(), 2u);
    auto body = *json::parse_json(reports()[1].body);
    EXPECT_EQ(body["rows"][0]["seconds"], 3900);  // everything since the start, once
    EXPECT_EQ(body["steps"], Json::array({"first_start"}));
}

TEST_F(HealthReportTest, RemoteFlagAtZeroSendsNothing) {
    fake.reply("POST", "/api/capture-health", {200, ""});
    game_fixes::GameFixes fixes;
    fixes.flags["capture_health"] = 0;
    (void)game_fixes::store_game_fixes(fixes);
    start("A", "a.exe");
    // The cycle returns the time until the next look, here six hours. Unlike switching sharing
    // off, the flag only holds the report back: the waiting step is kept.
    EXPECT_EQ(health_report_cycle(), std::chrono::seconds(21'600));
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(first_steps_slot().record->waiting, std::vector<std::string>{"first_start"});
}

TEST_F(HealthReportTest, AtMostFiftyRowsPerReport) {
    fake.reply("POST", "/api/capture-health", {200, ""});
    {
        auto& t = capture_health_table();
        std::lock_guard<std::mutex> lk(t.mu);
        // Sixty rows, g10 to g69. Two-digit numbers make the text order of the keys match the
        // number order, so the checks below can name the row at the cut.
        for (int i = 10; i < 70; ++i) t.rows["g" + std::to_string(i) + ".exe"].sessions = 1;
    }
    EXPECT_EQ(health_report_cycle(), std::chrono::seconds(21'600));
    auto body = *json::parse_json(reports().at(0).body);
    EXPECT_EQ(body["rows"].size(), 50u);
    // The report takes the first fifty rows in key order, g10 to g59. Those are removed once
    // accepted, and g60 to g69 stay for a later report.
    EXPECT_EQ(body["rows"][49]["exe"], "g59.exe");
    auto& t = capture_health_table();
    // Taken only after the cycle has returned, because the cycle works on the same table.
    std::lock_guard<std::mutex> lk(t.mu);
    EXPECT_EQ(t.rows.size(), 10u);
    EXPECT_EQ(t.rows.begin()->first, "g60.exe");
}

TEST_F(HealthReportTest, SharingOffEmptiesWaitingAndDeletesBothFiles) {
    release_health_add(&ReleaseCounts::starts);
    start("A", "a.exe");
    start("A", "a.exe");
    ASSERT_TRUE(exists("release-health.json"));
    ASSERT_TRUE(exists("capture-health.json"));
    Settings s;
    s.share_capture_health = false;
    apply_health_setting(s);
    EXPECT_FALSE(exists("release-health.json"));
    EXPECT_FALSE(exists("capture-health.json"));
    // Only the waiting list is emptied; the done list and the counted mark stay.
    EXPECT_EQ(file("first-steps.json"), R"({"counted":true,"done":["first_start"],"waiting":[]})");
    EXPECT_EQ(health_report_cycle(), std::chrono::seconds(21'600));
    EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace vantle
