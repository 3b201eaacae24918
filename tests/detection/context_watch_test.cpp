// Game context from game logs: the Roblox name cleaning and universe lines, the
// Minecraft server lines, the slot's generation rule and a watcher on a Minecraft log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "detection/context_watch.h"
#include "detection/game_context.h"

namespace vantle::detection {
namespace {

namespace fs = std::filesystem;

// Each case shows a cleaning rule: bracketed tags go with their nesting, a bar ends the name,
// emoji and trailing exclamation marks drop out, and runs of whitespace become one space. Accented
// letters stay, and a name of 50 letters is cut to 40. When nothing is left the result is nullopt,
// not an empty string.
TEST(ContextRoblox, ExperienceNamesAreCleaned) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"[UPD] Adopt Me! \xF0\x9F\x90\xB6 | Pets & more", "Adopt Me"},
        {"  Brookhaven \xF0\x9F\x8F\xA1RP  ", "Brookhaven RP"},
        {"(((nested) still) in) Tower\tof\nHell", "Tower of Hell"},
        {"Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu!!", "Caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu"},
        {"Rock & Roll +2", "Rock & Roll +2"},
        {"]) closers first Name", "closers first Name"},
        {std::string(50, 'a'), std::string(40, 'a')},
        {"[only a tag]", std::nullopt},
        {"| after", std::nullopt},
        {"\xF0\x9F\x90\xB6!!", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(clean_experience_name(in), want) << in;
}

TEST(ContextRoblox, UniverseIdsFromJoinLines) {
    // Carried through all the calls below, so each check also shows what a line leaves untouched.
    std::optional<std::uint64_t> u;
    roblox_universe_lines("x universeid:5\n", u);  // not a join line
    EXPECT_EQ(u, std::nullopt);
    roblox_universe_lines("2024 ! game_join_loadtime: a, universeid:123, placeid:9\r\n", u);
    EXPECT_EQ(u, 123u);
    // Zero and a non-number are not accepted as ids, and neither wipes the 123 found before.
    roblox_universe_lines("game_join_loadtime: universeid:0\ngame_join_loadtime: universeid:x\n", u);
    EXPECT_EQ(u, 123u);
    // The first id is too large for 64 bits and is skipped; the next line of the same text is
    // still read and gives 7.
    roblox_universe_lines("game_join_loadtime: universeid:99999999999999999999\ngame_join_loadtime: universeid:7\n", u);
    EXPECT_EQ(u, 7u);
}

TEST(ContextMinecraft, ServerHostFromConnectLines) {
    struct Step {
        std::string line;
        std::optional<std::string> want;
    };
    // The order matters, as each step starts from the host the previous one left. Chat text and a
    // line without the log prefix change nothing, while a numeric address, an integrated server or
    // a stop clears the host. The last two steps start from no host, so they show only that a
    // missing port or an underscore sets none.
    const std::vector<Step> steps = {
        {"[12:00:00] [Render thread/INFO]: Connecting to Play.Example.NET., 25565", "play.example.net"},
        {"[12:00:01] [Render thread/INFO]: [CHAT] Connecting to other.example.org, 25565", "play.example.net"},
        {"Connecting to other.example.org, 25565", "play.example.net"},
        {"[12:00:02] [Render thread/INFO]: Connecting to 192.168.0.4, 25565", std::nullopt},
        {"[12:00:03] [Render thread/INFO]: Connecting to mc.hypixel.net, 25565", "mc.hypixel.net"},
        {"[12:00:04] [Server thread/INFO]: Starting integrated minecraft server version 1.20", std::nullopt},
        {"[12:00:05] [Render thread/INFO]: Connecting to a.b, 1", "a.b"},
        {"[12:00:06] [Server thread/INFO]: Stopping!", std::nullopt},
        {"[12:00:07] [Render thread/INFO]: Connecting to a.b", std::nullopt},
        {"[12:00:08] [Render thread/INFO]: Connecting to under_score.net, 1", std::nullopt},
    };
    std::optional<std::string> host;
    for (const auto& s : steps) {
        minecraft_host_lines(s.line + "\n", host);
        EXPECT_EQ(host, s.want) << s.line;
    }
}

TEST(ContextSlot, OnlyTheCurrentGenerationWritesAndReads) {
    game_context_reset();
    const auto g = game_context_generation();
    // A writer holding an older generation is ignored, so a late watcher cannot fill the slot of a
    // newer game.
    game_context_publish(g - 1, "Old", "old.example");
    EXPECT_EQ(game_context_current(), std::nullopt);
    game_context_publish(g, "Minecraft", "a.example");
    EXPECT_EQ(game_context_current(), (std::pair<std::string, std::string>{"Minecraft", "a.example"}));
    game_context_clear(g - 1);
    EXPECT_TRUE(game_context_current());
    game_context_reset();
    EXPECT_EQ(game_context_current(), std::nullopt);
}

TEST(ContextMinecraft, WatcherPublishesTheServerOfTheDefaultFolder) {
    const fs::path home = fs::temp_directory_path() / ("vantle-ctx-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".minecraft" / "logs");
    ::setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(minecraft_dir(0), home / ".minecraft");
    const fs::path log = home / ".minecraft" / "logs" / "latest.log";
    // The temporary stream closes at the end of the statement, so the line is in the file before
    // the watcher starts.
    std::ofstream(log) << "[12:00:00] [Render thread/INFO]: Connecting to Play.Example.NET., 25565\n";

    game_context_reset();
    const auto g = game_context_generation();
    std::thread watcher([g] { run_game_context_watch("Minecraft", g, 0, GameContextKind::Minecraft); });
    // Polls for up to about 30 seconds (600 waits of 50 ms), since the watcher publishes from its
    // own thread.
    auto wait_for = [](const std::optional<std::pair<std::string, std::string>>& want) {
        for (int i = 0; i < 600; ++i) {
            if (game_context_current() == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    // EXPECT rather than ASSERT: an early return would destroy a joinable thread and terminate the
    // program.
    EXPECT_TRUE(wait_for(std::pair<std::string, std::string>{"Minecraft", "play.example.net"}));
    std::ofstream(log, std::ios::app) << "[12:01:00] [Server thread/INFO]: Starting integrated minecraft server\n";
    EXPECT_TRUE(wait_for(std::nullopt));
    // Must come before the join, which would otherwise wait on a watcher still following its
    // generation.
    game_context_reset();  // the game stopped: the watcher ends
    watcher.join();
    fs::remove_all(home);
}

}  // namespace
}  // namespace vantle::detection
