/*
 * Checks that a voice test requested during a microphone test is refused.
 */
#include "voice/listener.h"

#include <gtest/gtest.h>

#include "audio/mic_test.h"

namespace vantle::voice {
namespace {

TEST(VoiceTest, WaitsForARunningMicrophoneTestAndLeavesItsFlag) {
    auto state = std::make_shared<SharedState>(settings_default());
    audio::mic_test_running.store(true);
    auto r = handle_voice_test(state);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "A microphone test is already running.");
    // The running test still owns the flag.
    EXPECT_TRUE(audio::mic_test_running.load());
    // The flag is global, so it is cleared for later tests in the same process.
    audio::mic_test_running.store(false);
}

}  // namespace
}  // namespace vantle::voice
