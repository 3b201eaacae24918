// Rocket League: the Stats API ini edits and their record, the port rule, the stream
// splitter, the message rules, and the client against a loopback stream.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "autoclip/game_servers.h"
#include "autoclip/recording_sink.h"
#include "autoclip/sources/rl.h"
#include "autoclip/sources/rl_setup.h"
#include "autoclip/sources/rl_stream.h"
#include "util/atomic_file.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Follows the Stats API from its settings to the events sent. The ini functions and the
// integration switch PacketSendRate on and back, rl_port picks the port, JsonStreamSplitter cuts
// the received bytes into JSON values, and rl_handle_message turns those into events with the help
// of an RlMatchState that lives from message to message. The last test runs RlSource through this
// chain against a loopback server. Tests that need files work in a folder named after the process
// and the test, and variables that were set are unset again, since the environment belongs to the
// whole process.
fs::path rl_temp_root() {
    fs::path root = fs::temp_directory_path() / ("vantle-rl-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    return root;
}

// When nothing can be read, the placeholder takes the place of the text, so a lost file shows up
// as a plain mismatch in the comparison.
std::string rl_read(const fs::path& p) { return read_small_file(p, 1 << 20).value_or("<missing>"); }
void rl_write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

TEST(RlIni, SetAndGetKeepLineEndsAndTheSection) {
    struct Case {
        std::string in;
        std::optional<std::string> value;
        std::string want;
    };
    // The key is matched without regard to case and its line is written anew, so "  packetsendrate
    // = 0" becomes "PacketSendRate=10", while the same key under [Other] stays. A missing key goes
    // to the end of its section, before [Next], and a missing section to the end of the text. A
    // last line without a line end gets one. No value removes the line, and a header in double
    // brackets is accepted too.
    const std::vector<Case> cases = {
        {"[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=0\r\n", "10",
         "[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=10\r\n"},
        {"[Other]\npacketsendrate=0\n[TAGame.MatchStatsExporter_TA]\n  packetsendrate = 0\n[Next]\nx=1", "10",
         "[Other]\npacketsendrate=0\n[TAGame.MatchStatsExporter_TA]\nPacketSendRate=10\n[Next]\nx=1\n"},
        {"[TAGame.MatchStatsExporter_TA]\nPort=1\n[Next]\n", "10", "[TAGame.MatchStatsExporter_TA]\nPort=1\nPacketSendRate=10\n[Next]\n"},
        {"[Core]\nx=1\n", "10", "[Core]\nx=1\n[TAGame.MatchStatsExporter_TA]\nPacketSendRate=10\n"},
        {"[TAGame.MatchStatsExporter_TA]\nPort=1", "10", "[TAGame.MatchStatsExporter_TA]\nPort=1\nPacketSendRate=10\n"},
        {"[[TAGame.MatchStatsExporter_TA]]\nPacketSendRate=10\nPort=1\n", std::nullopt, "[[TAGame.MatchStatsExporter_TA]]\nPort=1\n"},
        {"", "10", "[TAGame.MatchStatsExporter_TA]\nPacketSendRate=10\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(stats_ini_set(c.in, c.value), c.want) << c.in;
    // The first match inside the section wins, trimmed: " port = 50000 " gives "50000", and
    // neither Port=1 of [Other] nor the later Port=2 is taken.
    const std::string ini = "[Other]\nPort=1\n[TAGame.MatchStatsExporter_TA]\n port = 50000 \nPort=2\n";
    EXPECT_EQ(stats_ini_get(ini, "Port"), "50000");
    EXPECT_EQ(stats_ini_get(ini, "PacketSendRate"), std::nullopt);
    EXPECT_EQ(stats_ini_get("[Other]\nPort=1\n", "Port"), std::nullopt);
}

TEST(RlSetupTest, InstallNotesTheOldValueAndUninstallPutsItBack) {
    const fs::path dir = rl_temp_root();
    const auto rl = make_rl_integration();
    auto r = rl->install(dir, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "This Rocket League has no Stats API yet (no TAGame\\Config\\DefaultStatsAPI.ini). Update the "
                         "game, then switch this on again.");

    const std::string original = "[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=0\r\n";
    rl_write(dir / "DefaultStatsAPI.ini", original);
    // This file lacks the section, so install has to add it here, while in the other file it
    // replaces a value.
    rl_write(dir / "TAStatsAPI.ini", "[Core]\nx=1\n");
    r = rl->install(dir, {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(rl_read(dir / "DefaultStatsAPI.ini"), "[TAGame.MatchStatsExporter_TA]\r\nPort=49123\r\nPacketSendRate=10\r\n");
    EXPECT_EQ(rl_read(dir / "DefaultStatsAPI.ini.vantle.json"), R"({"key":"PacketSendRate","original":"0","ours":"10","v":1})");
    // null notes that the key was absent, which must stay distinct from the "0" noted for the
    // other file: one means removing the line, the other writing a value.
    EXPECT_EQ(rl_read(dir / "TAStatsAPI.ini.vantle.json"), R"({"key":"PacketSendRate","original":null,"ours":"10","v":1})");
    // A record written anew at this point would take 10 for the original value, and uninstall
    // could no longer bring back the 0.
    r = rl->install(dir, {});  // already on: nothing changes, the records stay
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);

    // The user set 30 by hand in one file: that one is left alone.
    rl_write(dir / "TAStatsAPI.ini", "[Core]\nx=1\n[TAGame.MatchStatsExporter_TA]\nPacketSendRate=30\n");
    // Each file's present value is compared with the "ours" of its record. DefaultStatsAPI.ini
    // still holds 10 and goes back to 0; TAStatsAPI.ini holds 30 and keeps it. Both records are
    // deleted either way.
    r = rl->uninstall(dir);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(rl_read(dir / "DefaultStatsAPI.ini"), original);
    EXPECT_EQ(rl_read(dir / "TAStatsAPI.ini"), "[Core]\nx=1\n[TAGame.MatchStatsExporter_TA]\nPacketSendRate=30\n");
    EXPECT_FALSE(fs::exists(dir / "DefaultStatsAPI.ini.vantle.json"));
    EXPECT_FALSE(fs::exists(dir / "TAStatsAPI.ini.vantle.json"));

    // Folders: the variable's folder unchecked; an install's TAGame/Config.
    ::setenv("VANTLE_AUTOCLIP_RL_CFG_DIR", (dir / "nowhere").c_str(), 1);
    EXPECT_EQ(rl->default_dirs(), std::vector<fs::path>{dir / "nowhere"});
    ::unsetenv("VANTLE_AUTOCLIP_RL_CFG_DIR");
    fs::create_directories(dir / "RL" / "TAGame" / "Config");
    // Neither the exe nor its folders were created, just TAGame/Config, so the answer comes from
    // walking up the path to a folder that holds it.
    EXPECT_EQ(rl->dir_for_exe(dir / "RL" / "Binaries" / "Win64" / "RocketLeague.exe"), dir / "RL" / "TAGame" / "Config");
    EXPECT_EQ(rl->dir_for_exe("/a/b"), std::nullopt);
    fs::remove_all(dir);
}

TEST(RlPort, VariableThenIniThenDefault) {
    const fs::path dir = rl_temp_root();
    ::unsetenv("VANTLE_AUTOCLIP_RL_PORT");
    EXPECT_EQ(rl_port(std::nullopt), 49123);
    rl_write(dir / "DefaultStatsAPI.ini", "[TAGame.MatchStatsExporter_TA]\nPort=40000\n");
    EXPECT_EQ(rl_port(dir), 40000);
    // With both files present, a bad port here leads to the default 49123 and not on to the 40000
    // in DefaultStatsAPI.ini.
    rl_write(dir / "TAStatsAPI.ini", "[TAGame.MatchStatsExporter_TA]\nPort=word\n");
    EXPECT_EQ(rl_port(dir), 49123);  // a readable TAStatsAPI.ini decides alone
    // 70000 is above 65535, the highest port. The leading space shows that the variable is not
    // trimmed, unlike a value from the ini.
    for (const char* bad : {"70000", "word", " 50000"}) {
        ::setenv("VANTLE_AUTOCLIP_RL_PORT", bad, 1);
        EXPECT_EQ(rl_port(std::nullopt), 49123) << bad;
    }
    ::setenv("VANTLE_AUTOCLIP_RL_PORT", "50000", 1);
    // The folder still holds both files, so 50000 proves that the variable comes before them.
    EXPECT_EQ(rl_port(dir), 50000);
    ::unsetenv("VANTLE_AUTOCLIP_RL_PORT");
    fs::remove_all(dir);
}

TEST(RlStream, SplitsJoinedAndCutMessagesAndDropsBrokenOnes) {
    JsonStreamSplitter s;
    std::vector<Json> out;
    // The braces inside the string "}{" must not count as the end or start of a value.
    s.feed(R"({"a":1} {"b":"}{"})", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]["b"], "}{");
    out.clear();
    // The cut leaves an array and an object open after a string with an escaped quote, so nothing
    // may come out until the next feed closes them.
    s.feed(R"({"c":[1,{"d":"x\")y"})", out);
    EXPECT_TRUE(out.empty());
    // "]}" completes the waiting object, and 12 is complete because a space follows it.
    s.feed(R"(]}  12 )", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0]["c"][1]["d"], "x\")y");
    EXPECT_EQ(out[1], 12);
    out.clear();
    s.feed("1", out);  // a number waits for what follows it
    EXPECT_TRUE(out.empty());
    s.feed("3\n", out);
    EXPECT_EQ(out, std::vector<Json>{13});
    out.clear();
    // A broken value drops the rest; values before it stay.
    s.feed(R"({"ok":1}{"bad":tru} {"lost":1})", out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(s.buffered(), 0u);
    out.clear();
    // A comma cannot start a value, so the object behind it in the same feed is lost as well; the
    // next feed starts afresh.
    s.feed(R"(, {"x":1})", out);
    EXPECT_TRUE(out.empty());
    s.feed(R"({"x":1})", out);
    EXPECT_EQ(out.size(), 1u);
    // Past 4 MiB the buffer is emptied.
    out.clear();
    // The opening text adds 8 bytes to kRlBufferLimit, so this goes over the limit inside an
    // unclosed string. Emptying must also forget that string, or the object fed next would be read
    // as part of it.
    s.feed("{\"big\":\"" + std::string(kRlBufferLimit, 'x'), out);
    EXPECT_EQ(s.buffered(), 0u);
    s.feed("{\"y\":2}", out);
    EXPECT_EQ(out.size(), 1u);
}

// Feeds a list of (time, message) to one match state; the labels and counts.
struct RlRun {
    RlMatchState m;
    std::vector<AutoEvent> out;
    void at(std::uint64_t ms, const std::string& msg) { rl_handle_message(m, Json::parse(msg), ms, out); }
    // Empties the list, so every check sees just what was sent since the previous take. For a goal
    // the count is its speed, as in "Goal/100".
    std::string take() {
        std::string s;
        for (const auto& e : out) s += (s.empty() ? "" : ",") + e.label + "/" + std::to_string(e.count);
        out.clear();
        return s;
    }
};

// The numbers are totals for the match, not increases, so a caller passes the grown total to make
// something happen. The target's name is what becomes the local player. "Other" lacks most fields
// on purpose of the test data: the reader has to cope with players that have no team or counts.
std::string rl_state(const std::string& target, int goals, int assists = 0, int saves = 0, int demos = 0,
                     bool replay = false, bool overtime = false) {
    return Json{{"Event", "UpdateState"},
                {"Data",
                 {{"MatchGuid", "m1"},
                  {"Game", {{"bReplay", replay}, {"bHasTarget", true}, {"Target", {{"Name", target}}}, {"bOvertime", overtime}}},
                  {"Players", Json::array({Json{{"Name", "Me"}, {"PrimaryId", "Steam|1"}, {"TeamNum", 1}, {"Goals", goals},
                                                {"Assists", assists}, {"Saves", saves}, {"Demos", demos}},
                                           Json{{"Name", "Other"}, {"Goals", 0}}})}}}}
        .dump();
}

// Data may arrive as an object or as a string that holds JSON; data_as_text builds the second
// form, and both must give the same event.
std::string rl_goal(double speed, const std::string& scorer = "Me", bool data_as_text = false) {
    Json data{{"MatchGuid", "m1"}, {"GoalSpeed", speed}, {"Scorer", {{"Name", scorer}}}};
    return Json{{"Event", "GoalScored"}, {"Data", data_as_text ? Json(data.dump()) : data}}.dump();
}

TEST(RlRules, GoalsFromMessagesAndStatistics) {
    RlRun r;
    r.at(1000, rl_goal(100));  // no player known yet
    EXPECT_EQ(r.take(), "");
    r.at(1000, rl_state("Me", 0));
    EXPECT_EQ(r.m.player_name, "Me");
    // Announced first, then seen in the statistics: one record with the speed.
    r.at(2000, rl_goal(100));
    EXPECT_EQ(r.take(), "Goal/100");
    r.at(2100, rl_state("Me", 1));
    EXPECT_EQ(r.take(), "");
    // Seen in the statistics first, the message 1 s later: the statistics' time.
    r.at(5000, rl_state("Me", 2, 1, 1, 1));
    EXPECT_EQ(r.take(), "Assist/0,Save/0,Demo/0");
    // Pairs with the goal held since 5000 and takes its time. The speed 3000 comes out as 108,
    // which is 3000 x 0.036, while 100 and 50 elsewhere in this test stay as they are.
    r.at(6000, rl_goal(3000, "Me", true));
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].at_ms, 5000u);
    EXPECT_EQ(r.take(), "Goal/108");
    // A statistics-only goal is sent with the first message 3 s or more later: the
    // third goal of the match.
    r.at(7000, rl_state("Me", 3, 3));
    EXPECT_EQ(r.take(), "Assist/0");
    // 9999 - 7000 is 2999 ms, just short of the wait; at 10000 it is 3000 and the goal goes out.
    // It takes any message to trigger this, even one with an unknown event name, and the count is
    // 0 because no speed arrived.
    r.at(9999, R"({"Event":"Nothing","Data":{}})");
    EXPECT_EQ(r.take(), "");
    r.at(10000, R"({"Event":"Nothing","Data":{}})");
    ASSERT_EQ(r.out.size(), 1u);
    EXPECT_EQ(r.out[0].at_ms, 7000u);
    EXPECT_EQ(r.out[0].priority, 40u);
    EXPECT_EQ(r.take(), "Hat trick/0");
    // Overtime: every goal is the winner.
    r.at(11000, rl_state("Me", 3, 3, 0, 0, false, true));
    r.at(11000, rl_goal(50));
    EXPECT_EQ(r.take(), "Overtime winner/50");
}

TEST(RlRules, ReplaysStatfeedWinsAndNewMatches) {
    RlRun r;
    r.at(1000, rl_state("Me", 0));
    r.at(1000, R"({"Event":"GoalReplayStart","Data":{}})");
    // bReplay is false in this state, so it is the GoalReplayStart message that keeps the target
    // "Other" from becoming the player.
    r.at(1100, rl_state("Other", 0, 0, 0, 0));
    EXPECT_EQ(r.m.player_name, "Me");
    r.at(1200, R"({"Event":"GoalReplayEnd","Data":"{}"})");
    r.at(1300, R"({"Event":"StatfeedEvent","Data":{"EventName":"EpicSave","MainTarget":{"Name":"Me"}}})");
    // Names are compared with case: "me" is not "Me", so three statfeed messages give two events.
    r.at(1300, R"({"Event":"StatfeedEvent","Data":{"EventName":"AerialGoal","MainTarget":{"Name":"me"}}})");
    r.at(1300, R"({"Event":"StatfeedEvent","Data":{"EventName":"AerialGoal","MainTarget":{"Name":"Me"}}})");
    // Counts as a victory because the first state put "Me" in team 1.
    r.at(1400, R"({"Event":"MatchEnded","Data":{"WinnerTeamNum":1}})");
    EXPECT_EQ(r.take(), "Epic save/0,Aerial goal/0,Victory/0");
    // A new match clears the statistics: its first state sets the baseline only.
    r.at(2000, R"({"Event":"UpdateState","Data":{"MatchGuid":"m2","Players":[{"Name":"Me","Goals":4,"Assists":2}]}})");
    EXPECT_EQ(r.take(), "");
    EXPECT_EQ(r.m.player_name, "Me");
    EXPECT_FALSE(r.m.team_known);
    r.at(2100, R"({"Event":"MatchDestroyed","Data":{}})");
    r.at(2200, R"({"Event":"MatchEnded","Data":{"WinnerTeamNum":1}})");  // team unknown now
    // Data that is not JSON, and a message that is not an object, must pass without an event or an
    // exception.
    r.at(2200, R"({"Event":"GoalScored","Data":"not json"})");
    r.at(2200, R"([1,2])");
    EXPECT_EQ(r.take(), "");
}

TEST(RlClient, ReadsTheStreamAndSendsTheLocalPlayersGoal) {
    testing::PushServer game;
    ::setenv("VANTLE_AUTOCLIP_RL_PORT", std::to_string(game.port()).c_str(), 1);
    RecordingSink rec;
    RlSource source;
    std::optional<RunningGame> g = RunningGame{std::nullopt, 11, Rl};
    AutoContext ctx;
    ctx.sink = rec.sink();
    ctx.game = &g;
    ctx.on[Rl] = true;
    source.poll(ctx);
    ASSERT_TRUE(game.wait_client());
    const std::string state = rl_state("Me", 0);
    // Cut after 20 bytes, then the rest joined to the goal without a gap, so the splitter has to
    // work across reads. The state goes first because a goal counts only once the player is known.
    ASSERT_TRUE(game.push(state.substr(0, 20)));
    ASSERT_TRUE(game.push(state.substr(20) + rl_goal(100)));
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.labels(), std::vector<std::string>{"Goal"});
    // The status follows the read that carried the goal.
    std::vector<SourceStatus> out;
    std::size_t used = 0;
    for (int i = 0; i < 300; ++i) {
        used = 0;
        source.status(wall_ms_now(), out, used);
        if (out[0].to_json()["local_seen"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Json st = out[0].to_json();
    EXPECT_EQ(st["polling"], true);
    EXPECT_EQ(st["connected"], true);
    EXPECT_EQ(st["local_seen"], true);
    EXPECT_EQ(st["receiving"], true);
    used = 0;
    // The time is an argument, so silence is tested without waiting: 10001 ms later the stream no
    // longer counts as receiving.
    source.status(wall_ms_now() + 10001, out, used);
    EXPECT_EQ(out[0].to_json()["receiving"], false);
    source.stop();
    ::unsetenv("VANTLE_AUTOCLIP_RL_PORT");
}

}  // namespace
}  // namespace vantle::autoclip
