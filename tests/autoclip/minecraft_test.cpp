// Minecraft: the player line, the chat rules, and the source reading a growing log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "autoclip/recording_sink.h"
#include "autoclip/sources/minecraft.h"

namespace vantle::autoclip {
namespace {

namespace fs = std::filesystem;
using json::Json;

// These tests follow a Minecraft log from a single line to a whole file. parse_setting_user finds
// the player's name, minecraft_lines judges chat lines against it and appends events to a list,
// and McSource does both on a growing file and sends the events to a sink. The name has to come
// first, because a chat line read before it gives nothing. The file test therefore puts the name
// in the log and points HOME at its folder before the first poll.
TEST(McLines, SettingUser) {
    EXPECT_EQ(parse_setting_user("[12:00:00] [main/INFO]: Setting user: Steve"), "Steve");
    EXPECT_EQ(parse_setting_user("[12:00:00] [main/INFO]: Setting user:  Steve  "), "Steve");
    EXPECT_EQ(parse_setting_user("[12:00:00] [main/INFO]: Setting user: "), std::nullopt);
    EXPECT_EQ(parse_setting_user("[12:00:00] [main/INFO]: Setting user: Steve Two"), std::nullopt);
    EXPECT_EQ(parse_setting_user("Setting user: Steve"), std::nullopt);
}

TEST(McLines, ChatRulesForTheLocalPlayer) {
    const std::string p = "[12:00:01] [Render thread/INFO]: [System] [CHAT] ";
    struct Case {
        std::string line;
        std::string want;  // label/kind
    };
    // An empty want means no event. The escapes are the section sign with a code letter after it,
    // so the second case reads "Steve fell from a high place" once they are stripped. Its literal
    // is split because a hex escape would otherwise swallow the c that follows. "Steven" shows
    // that the killer's name must match whole, not as a prefix.
    const std::vector<Case> cases = {
        {p + "Steve was slain by Zombie", "Death/42"},
        {p + "\xC2\xA7" "cSte\xC2\xA7" "lve\xC2\xA7r fell from a high place", "Death/42"},
        {p + "Steve tried to swim in lava", "Death/42"},
        {p + "Alex was slain by Steve", "Kill/41"},
        {p + "Alex was shot by Steve using [Bow]", "Kill/41"},
        {p + "Alex was slain by Steven", ""},
        {p + "<Alex> Alex was slain by Steve", ""},
        {p + "[Server] Alex was slain by Steve", ""},
        {p + "A: b was slain by Steve", ""},
        {p + "Steve has made the advancement [Diamonds!]", "Diamonds!/44"},
        {p + "Steve has made the advancement Diamonds!", ""},
        {p + "Steve has completed the challenge [Monster Hunter]", "Monster Hunter/43"},
        {p + "Steve has reached the goal [Sky's the Limit]", "Sky's the Limit/43"},
        {p + "Steve joined the game", ""},
        {"[12:00:01] [Render thread/INFO]: Steve was slain by Zombie", ""},
        {"[12:00:01] [Render thread/INFO]: [CHAT] Steve drowned\r", "Death/42"},
    };
    // Player and list are new for every case, so no case leans on an earlier one. Events are
    // joined without a separator, so an unexpected second one also breaks the comparison.
    for (const auto& c : cases) {
        std::optional<std::string> player = "Steve";
        std::vector<AutoEvent> out;
        minecraft_lines(c.line + "\n", player, 5, out);
        std::string got;
        for (const auto& e : out) got += e.label + "/" + std::to_string(e.kind);
        EXPECT_EQ(got, c.want) << c.line;
    }
    // Without a player nothing counts; a "Setting user" line sets one on the way.
    std::optional<std::string> player;
    std::vector<AutoEvent> out;
    // One call with three lines: the first death comes before the name and is lost, the second
    // line sets the name, the third counts. The 5 passed in comes back as at_ms.
    minecraft_lines(p + "Steve drowned\n[1] [main/INFO]: Setting user: Steve\n" + p + "Steve drowned\n", player, 5, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].at_ms, 5u);
    EXPECT_EQ(out[0].priority, 3u);
}

TEST(McSourceTest, ReadsOnlyWhatIsAppendedAfterItStarts) {
    const fs::path home = fs::temp_directory_path() / ("vantle-mc-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".minecraft" / "logs");
    const fs::path log = home / ".minecraft" / "logs" / "latest.log";
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next line runs.
    auto append = [&](const std::string& s) { std::ofstream(log, std::ios::app) << s; };
    // The name in this old text must be picked up, but its kill must not be reported, or the
    // labels below would hold more than "Death".
    append("[10:00:00] [main/INFO]: Setting user: Steve\n[10:00:01] [Render thread/INFO]: [CHAT] Alex was slain by Steve\n");
    ::setenv("HOME", home.c_str(), 1);

    RecordingSink rec;
    McSource source;
    std::optional<RunningGame> g = RunningGame{std::nullopt, 0, Mc};
    AutoContext ctx;
    ctx.sink = rec.sink();
    ctx.game = &g;
    ctx.on[Mc] = true;
    source.poll(ctx);
    // poll is not called again, so the source has to find this line by itself.
    append("[10:00:02] [Render thread/INFO]: [CHAT] Steve was slain by Zombie\n");
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.labels(), std::vector<std::string>{"Death"});
    // The status follows the poll that sent the event.
    const Json want = Json::parse(R"({"polling":true,"connected":true,"receiving":true,"local_seen":true})");
    std::vector<SourceStatus> out;
    std::size_t used = 0;
    // At most 300 waits of 50 ms, about 15 s; the check after the loop turns a timeout into a
    // failure.
    for (int i = 0; i < 300; ++i) {
        used = 0;
        source.status(wall_ms_now(), out, used);
        if (out[0].to_json() == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(out[0].to_json(), want);
    source.stop();
    used = 0;
    source.status(wall_ms_now(), out, used);
    EXPECT_EQ(out[0].to_json()["polling"], false);
    fs::remove_all(home);
}

}  // namespace
}  // namespace vantle::autoclip
