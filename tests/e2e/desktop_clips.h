// What the end-to-end tests read back from a clip of a counter picture (the simulated
// machine's, or the desktop tests' game in tests/desktop/), and the private display and
// sound server the desktop tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "desktop/private_x.h"
#include "platform/linux/pulse/pulse_server.h"

namespace vantle::testing {

// The counter values of every frame of a clip, read from a small copy of each picture
// (none for a frame whose counter cannot be read); empty when ffmpeg cannot decode the
// clip. `work` holds the decoded pictures meanwhile.
std::vector<std::optional<std::uint64_t>> clip_counters(const std::filesystem::path& clip,
                                                        const std::filesystem::path& work);

// A private 640x360 Xvfb and sound server for one test; the test game's libpulse finds
// the server through PULSE_SERVER. A test's own members (the daemon, the game) end
// before these.
class PrivateDesktop : public ::testing::Test {
protected:
    PrivateDesktop() = default;
    // A screen of `width` x `height` in place of 640x360.
    PrivateDesktop(int width, int height) : x_{width, height} {}

    void SetUp() override {
        ASSERT_TRUE(x_.ok());
        auto server = PulseServer::start();
        ASSERT_TRUE(server.ok()) << server.error();
        sound_ = std::move(*server);
        ::setenv("PULSE_SERVER", sound_->address().c_str(), 1);
    }

    PrivateX x_{640, 360};
    std::unique_ptr<PulseServer> sound_;
};

}  // namespace vantle::testing
