// Play hours, the clip streak, the settings backup and the reports through the real
// daemon, against the fake service (normal mode with the network hook, or a test
// recorder with the hook).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"
#include "stats/hours.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kStatsSession =
    R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"profile.read"})";

// Uses the stats code's own rule for which day a moment belongs to, so the tests carry no second
// definition of where a day begins.
std::string today_stats_day() { return stats::stats_day_at(std::chrono::system_clock::now()); }

// A daemon against the fake service; signed in (normal mode) or a signed-out test
// recorder.
struct StatsRig {
    FakeService svc;
    TempDir root;
    std::unique_ptr<Daemon> d;
    int id = 1;

    // The two modes keep their files in different directories. The flag has to match the way the
    // daemon is started, true for start_signed_in and false for start_recorder, or a planted file
    // lies where that daemon does not look.
    fs::path config(bool normal) const {
        return normal ? normal_mode_config_dir(root.path()) : root.path() / "config" / "vantle";
    }
    // Writes a complete settings file made of the defaults plus the change, replacing what was
    // there. Call it before starting the daemon.
    void write_settings(bool normal, const std::function<void(Settings&)>& change) {
        Settings s = settings_default();
        change(s);
        write_file(config(normal) / "settings.json", json::dump(*settings_to_value(s)));
    }
    void start_signed_in() {
        svc.serve_token_grant();
        plant_session(root.path(), "refresh-0", kStatsSession);
        d = start_normal_mode(root.path(), svc.write_hook_file(root.path()));
    }
    void start_recorder(std::map<std::string, std::optional<std::string>> env = {}) {
        Daemon::Options o;
        o.root = root.path();
        o.env = std::move(env);
        // Set after the caller's variables are taken over, so the network hook wins over a value
        // passed in env.
        o.env["VANTLE_TEST_NETWORK"] = svc.write_hook_file(root.path()).string();
        // On a second call the new daemon is constructed before the old one is destroyed. The old
        // process must therefore have exited first, since both use the same root.
        d = std::make_unique<Daemon>(o);
        // A failed assertion returns from this helper only; the calling test carries on.
        ASSERT_TRUE(d->wait_event("daemon-ready"));
    }
    Json ask(const std::string& cmd, Json args = Json::object()) { return d->request(id++, cmd, std::move(args), 60s); }
};

Json body_of(const FakeRequest& r) { return Json::parse(r.body); }

TEST(AccountStatsService, HoursAreReportedInBatchesOldestFirstThenWithdrawn) {
    StatsRig rig;
    stats::HoursFile f;
    // Day 19000 gets 10 seconds, the next one 11, and so on up to 459 for day 19449. Distinct
    // values make it visible which day landed in which batch, and 450 days need more than one
    // batch.
    for (int i = 0; i < 450; ++i) f.days[stats::day_text(19000 + i)] = 10 + i;
    f.games["Fake Game"] = 1;
    write_file(rig.config(true) / "hours.json", stats::hours_encode(f));
    rig.write_settings(true, [](Settings& s) { s.hours_on_profile = true; });
    rig.svc.reply("POST", "/api/me/hours", FakeReply{200, "{}"});
    rig.start_signed_in();

    // Each call sends at most one batch: 400 days, then the remaining 50, then nothing. A caller
    // with a long backlog has to call until sent is false.
    EXPECT_EQ(rig.ask("sync_hours")["data"], (Json{{"sent", true}}));
    EXPECT_EQ(rig.ask("sync_hours")["data"], (Json{{"sent", true}}));
    EXPECT_EQ(rig.ask("sync_hours")["data"], (Json{{"sent", false}}));
    auto posts = rig.svc.requests_to("POST", "/api/me/hours");
    ASSERT_EQ(posts.size(), 2u);
    const Json first = body_of(posts[0]), second = body_of(posts[1]);
    EXPECT_EQ(posts[0].header("authorization"), "Bearer access-1");
    EXPECT_EQ(first["public"], true);
    ASSERT_EQ(first["days"].size(), 400u);
    EXPECT_EQ(first["days"][0], (Json{{"day", stats::day_text(19000)}, {"seconds", 10}}));
    ASSERT_EQ(second["days"].size(), 50u);
    EXPECT_EQ(second["days"][49], (Json{{"day", stats::day_text(19449)}, {"seconds", 459}}));
    auto after = stats::hours_decode(read_file(rig.config(true) / "hours.json"));
    ASSERT_TRUE(after);
    // The reported days are remembered in the file itself. That record is what lets the third call
    // find nothing to send.
    EXPECT_EQ(after->sent.size(), 450u);
    EXPECT_TRUE(after->site_public);

    // Off: one withdrawal, then nothing.
    Json off = rig.ask("save_settings", {{"settings", {{"hours_on_profile", false}}}});
    ASSERT_TRUE(off["ok"]) << off;
    EXPECT_EQ(rig.ask("sync_hours")["data"], (Json{{"sent", true}}));
    EXPECT_EQ(rig.ask("sync_hours")["data"], (Json{{"sent", false}}));
    posts = rig.svc.requests_to("POST", "/api/me/hours");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[2].body, R"({"public":false})");
    after = stats::hours_decode(read_file(rig.config(true) / "hours.json"));
    // Withdrawing forgets what was reported, so each day counts as unsent again. The hours
    // themselves stay.
    EXPECT_TRUE(after->sent.empty());
    EXPECT_FALSE(after->site_public);

    // The sum of 10 + i for i from 0 to 449: 4,500 + 101,025 = 105,525. Neither the reports nor
    // the withdrawal changed the local total.
    EXPECT_EQ(rig.ask("get_hours")["data"]["total_seconds"], 105'525);
}

TEST(AccountStatsService, ClipDaysArePostedOldestFirstAndOncePerRun) {
    StatsRig rig;
    const std::string today = today_stats_day();
    const std::string two_ago = *stats::day_shift(today, -2);
    write_file(rig.config(true) / "streak.json", R"({"days":[")" + two_ago + R"(",")" + today + R"("]})");
    // The three answers are used up in order: the first run takes the 500 and stops there, the
    // second run takes the 404 and the 200.
    rig.svc.script("POST", "/api/me/clip-days",
                   {FakeReply{500, "down"}, FakeReply{404, "no"}, FakeReply{200, R"({"counted":true})"}});
    rig.start_signed_in();

    const Json failed = rig.ask("sync_clip_days");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_NE(error_of(failed).find("failed (500"), std::string::npos) << failed;
    // The 404 for the older day neither stops the run nor adds to the numbers; the 1 is for today.
    // The third run sends nothing, so the refused day is settled too and not offered again.
    EXPECT_EQ(rig.ask("sync_clip_days")["data"], (Json{{"counted", 1}, {"sent", 1}}));
    EXPECT_EQ(rig.ask("sync_clip_days")["data"], (Json{{"counted", 0}, {"sent", 0}}));
    const auto posts = rig.svc.requests_to("POST", "/api/me/clip-days");
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body, R"({"day":")" + two_ago + R"("})");
    EXPECT_EQ(posts[1].body, R"({"day":")" + two_ago + R"("})");  // the 500 marked nothing
    EXPECT_EQ(posts[2].body, R"({"day":")" + today + R"("})");

    const Json streak = rig.ask("get_streak")["data"];
    EXPECT_EQ(streak["day"], today);
    EXPECT_EQ(streak["today"], true);
    // Yesterday is missing between the two days, so the chain starts anew today and its length is
    // 1.
    EXPECT_EQ(streak["current"], 1);
}

TEST(AccountStatsService, SettingsBackupRoundTrip) {
    StatsRig rig;
    // Answers with the size of the body it received, so the check on "stored" ties the reply shown
    // to the caller to the bytes that were really uploaded.
    rig.svc.respond("PUT", "/api/me/settings-backup",
                    [](const FakeRequest& r) { return FakeReply{200, R"({"stored":)" + std::to_string(r.body.size()) + "}"}; });
    rig.svc.reply("GET", "/api/me/settings-backup", FakeReply{200, R"({"settings":{"fps":30},"z":1,"a":2})"});
    rig.svc.reply("DELETE", "/api/me/settings-backup", FakeReply{204, ""});
    rig.start_signed_in();
    // Compared again at the end: none of the backup commands may write the settings file, not even
    // the one that yields a patch.
    const std::string settings_before = read_file(rig.config(true) / "settings.json");

    const Json doc = rig.ask("settings_backup_export")["data"];
    EXPECT_EQ(doc["kind"], "vantle-settings");
    EXPECT_TRUE(std::string(doc["saved_at"]).ends_with("+00:00"));
    EXPECT_FALSE(doc["settings"].contains("output_dir"));
    const Json up = rig.ask("settings_backup_upload");
    ASSERT_TRUE(up["ok"]) << up;
    const auto puts = rig.svc.requests_to("PUT", "/api/me/settings-backup");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(up["data"]["stored"], puts[0].body.size());
    EXPECT_EQ(body_of(puts[0])["settings"], doc["settings"]);
    // The stored document comes back whole, unknown members included. The keys are in sorted order
    // here because of how JSON is dumped, not because of what the service sent.
    EXPECT_EQ(json::dump(rig.ask("settings_backup_fetch")["data"]), R"({"a":2,"settings":{"fps":30},"z":1})");
    const Json del = rig.ask("settings_backup_delete");
    EXPECT_EQ(del["ok"], true);
    EXPECT_EQ(del["data"], nullptr);

    // The patch is only handed back; applying it is left to the caller. A request without a backup
    // is refused with a message.
    const Json patch = rig.ask("settings_backup_patch", {{"backup", doc}});
    ASSERT_TRUE(patch["ok"]) << patch;
    EXPECT_EQ(patch["data"], doc["settings"]);
    EXPECT_EQ(error_of(rig.ask("settings_backup_patch")), "That is not a Vantle settings backup.");
    EXPECT_EQ(read_file(rig.config(true) / "settings.json"), settings_before);
}

TEST(AccountStatsService, ReportsOfASignedOutTestRecorder) {
    StatsRig rig;
    rig.svc.reply("POST", "/api/bug-reports", FakeReply{201, ""});
    // The denied screen permission is planted so that it can be found again in the report, as "not
    // allowed" under screen_recording.
    write_file(rig.root.path() / "world.json", R"({"permissions":{"screen":false}})");
    const std::map<std::string, std::optional<std::string>> env = {
        {"VANTLE_SIM_WORLD", (rig.root.path() / "world.json").string()}};
    // Signed out, the service commands fail before sending and change no file.
    const std::string hours_text = R"({"days":{"2026-03-01":5},"games":{"G":5},"sent":{},"site_public":false})";
    write_file(rig.config(false) / "hours.json", hours_text);
    const std::string today = today_stats_day();
    write_file(rig.config(false) / "streak.json", R"({"days":[")" + today + R"("]})");
    // Sharing is switched on so that the refusal below can only come from being signed out, not
    // from the setting being off.
    rig.write_settings(false, [](Settings& s) { s.hours_on_profile = true; });
    // A first run leaves the previous session's log.
    rig.start_recorder(env);
    EXPECT_EQ(error_of(rig.ask("sync_hours")), "not signed in");
    EXPECT_EQ(error_of(rig.ask("sync_clip_days")), "not signed in");
    EXPECT_EQ(read_file(rig.config(false) / "hours.json"), hours_text);
    EXPECT_EQ(read_file(rig.config(false) / "streak.json"), R"({"days":[")" + today + R"("]})");
    EXPECT_TRUE(rig.svc.requests().empty());
    // The first daemon has to end completely before the second starts on the same directory. Only
    // then does its log count as that of the previous session.
    EXPECT_EQ(rig.ask("quit")["data"], (Json{{"bye", true}}));
    ASSERT_EQ(rig.d->wait_exit(), 0);
    rig.start_recorder(env);

    EXPECT_EQ(rig.ask("submit_bug_report", {{"kind", "idea"}, {"userNote", " hi "}})["data"], true);
    // A note of blanks is empty once trimmed and is refused before sending, which is why two
    // reports, not three, arrive.
    EXPECT_EQ(error_of(rig.ask("submit_bug_report", {{"kind", "feedback"}, {"userNote", "  "}})),
              "Write something first.");
    // No kind and no note are given, so this goes out as a report with a null note. The log is a
    // single line of 70,000 bytes, over the size limit and without a break to cut at.
    const Json bug = rig.ask("submit_bug_report", {{"shellLog", std::string(70'000, 's')}, {"errorMessage", "E"}});
    ASSERT_EQ(bug["data"], true) << bug;

    const auto posts = rig.svc.requests_to("POST", "/api/bug-reports");
    ASSERT_EQ(posts.size(), 2u);
    const Json idea = body_of(posts[0]);
    EXPECT_EQ(idea["user_note"], "hi");
    EXPECT_EQ(idea["kind"], "idea");
    EXPECT_EQ(idea["os"], "Linux");
    // Reports need no account: signed out, they are sent without a token, whereas the sync
    // commands above are refused.
    EXPECT_EQ(posts[0].header("authorization"), "");

    const Json report = body_of(posts[1]);
    EXPECT_EQ(posts[1].header("authorization"), "");
    EXPECT_EQ(report["error_message"], "E");
    EXPECT_EQ(report["user_note"], nullptr);
    EXPECT_EQ(report["os"], "Linux");
    EXPECT_FALSE(report.contains("screenshots"));
    EXPECT_EQ(report["device"]["platform"], "linux");
    EXPECT_EQ(report["device"]["macos"]["permissions"]["screen_recording"], "not allowed");
    // The exact number is fixed, so a change in which settings a report carries shows up here.
    EXPECT_EQ(report["app"]["settings"].size(), 19u);
    EXPECT_EQ(report["app"]["capture_backend"], "simulated");
    EXPECT_EQ(report["app"]["audio_backend"], "simulated");
    // The shell log was cut to 65,536 bytes and the marker; the long line does not fit
    // its half of the budget, the marker's line does.
    const std::string trace = report["stack_trace"];
    EXPECT_TRUE(trace.starts_with("--- shell.log (last 1 lines) ---\n[truncated by client]\n\n--- vantle.log (last "))
        << trace.substr(0, 200);
    const Json crumbs = report["breadcrumbs"];
    ASSERT_FALSE(crumbs.empty());
    // The older session comes first, and the marker for the current one follows somewhere after
    // it, so the breadcrumbs read in time order across the restart.
    EXPECT_EQ(crumbs[0], "--- previous session ---");
    EXPECT_NE(std::find(crumbs.begin(), crumbs.end(), Json("--- this session ---")), crumbs.end());
}

TEST(AccountStatsService, SignedInReportsCarryTheTokenAndKeepTheSession) {
    StatsRig rig;
    // The first report is accepted. The second meets the 401 on its first attempt and again after
    // the renewal, so it ends as an error.
    rig.svc.script("POST", "/api/bug-reports", {FakeReply{201, ""}, FakeReply{401, ""}});
    rig.start_signed_in();
    EXPECT_EQ(rig.ask("submit_bug_report", {{"kind", "feedback"}, {"userNote", "ok"}})["data"], true);
    const Json refused = rig.ask("submit_bug_report", {{"kind", "feedback"}, {"userNote", "again"}});
    EXPECT_NE(error_of(refused).find("(401"), std::string::npos) << refused;
    const auto posts = rig.svc.requests_to("POST", "/api/bug-reports");
    ASSERT_EQ(posts.size(), 3u);  // the second one sent again after a renewal
    EXPECT_EQ(posts[0].header("authorization"), "Bearer access-1");
    // A report that is still refused after the renewal does not sign the user out.
    EXPECT_EQ(rig.ask("auth_status")["data"]["kind"], "authenticated");
}

TEST(AccountStatsService, ASaveMarksTodayInTheStreak) {
    const std::string& stream = h264_fixture(40);
    ASSERT_FALSE(stream.empty());
    StatsRig rig;
    TempDir media;
    write_file(media.path() / "feed.h264", stream);
    // The prepared stream stands in for a live capture and the second variable names its game, so
    // a save has something to write.
    rig.start_recorder({{"VANTLE_SANDBOX_FEED", (media.path() / "feed.h264").string()},
                        {"VANTLE_SANDBOX_FEED_GAME", "Fake Game"}});
    // The answer only confirms that the save was queued. The file is finished later, which the
    // event reports.
    EXPECT_EQ(rig.ask("save")["data"], (Json{{"queued", true}}));
    ASSERT_TRUE(rig.d->wait_event("clip-saved", 120s)) << rig.d->stderr_text();
    const fs::path streak = rig.config(false) / "streak.json";
    // The streak file may appear after the event, so wait for it for up to 30 seconds (300 times
    // 100 ms). Running out of time is not a failure here; the check on the text below reports it.
    for (int i = 0; i < 300 && !fs::exists(streak); ++i) std::this_thread::sleep_for(100ms);
    const std::string text = read_file(streak);
    EXPECT_NE(text.find("\"" + today_stats_day() + "\""), std::string::npos) << text;
}

}  // namespace
}  // namespace vantle::testing
