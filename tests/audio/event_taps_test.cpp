// The game-session chimes follow game starts and stops while the setting is on.
#include "audio/event_taps.h"

#include <gtest/gtest.h>

#include "core/tap_sink_fixture.h"

namespace vantle {
namespace {

class ChimeTapTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        audio::register_event_taps();
    }
};

TEST_F(ChimeTapTest, GameSessionChimes) {
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    EXPECT_TRUE(audio->cues.empty());
    event_mirrors().sound_game_session = true;
    (void)sink->emit("game-started", game("Hades", "hades.exe"));
    (void)sink->emit("game-stopped", nullptr);
    EXPECT_EQ(audio->cues, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace vantle
