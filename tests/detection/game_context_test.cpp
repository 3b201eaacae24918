// The game-context tap: generations and watchers for the games that have a context.
#include "detection/game_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/tap_sink_fixture.h"

namespace vantle {
namespace {

// Sends game events through the sink of the shared tap fixture and checks what the detection state
// makes of them: a generation that moves with the events, and a watcher for the two games that
// have one. The taps are registered after the base set-up, so events emitted by the test body
// reach them.
class GameContextTapTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        detection::register_event_taps();
    }
};

TEST_F(GameContextTapTest, GameContextWatchersStartForKnownGames) {
    event_mirrors().clip_name_context = true;
    const auto g0 = game_context_generation();
    (void)sink->emit("game-started", game("ROBLOX", "whatever.exe"));
    (void)sink->emit("game-started", game("Minecraft", "Minecraft.Windows.exe"));
    (void)sink->emit("game-started", game("x", "FiveM_b2699_GTAProcess.exe"));
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-stopped", nullptr);
    // Four starts and one stop make five steps, so Minecraft and Hades move the generation too,
    // though neither gets a watcher.
    EXPECT_EQ(game_context_generation(), g0 + 5);
    // Polls for up to 500 x 10 ms, about 5 s, releasing the lock before each sleep so that
    // whatever adds watches can take it.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lk(detection->mu);
            if (detection->watches.size() >= 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lk(detection->mu);
    ASSERT_EQ(detection->watches.size(), 2u);
    // The checks below go by index, so the entries are first put in enum order, Roblox before
    // FiveM.
    std::sort(detection->watches.begin(), detection->watches.end(),
              [](auto& a, auto& b) { return a.second < b.second; });
    EXPECT_EQ(detection->watches[0].first, "ROBLOX");  // name kept as given
    EXPECT_EQ(detection->watches[0].second, GameContextKind::Roblox);
    EXPECT_EQ(detection->watches[1].second, GameContextKind::FiveM);
}

}  // namespace
}  // namespace vantle
