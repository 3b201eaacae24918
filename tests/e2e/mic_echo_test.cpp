// The routing check through the running daemon: a virtual microphone chosen in the
// settings and a routing program running as a real process.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

TEST(MicEchoE2E, NamesTheVirtualMicrophoneAndTheRunningRoutingProgram) {
    TempDir root;
    Daemon::Options opts;
    opts.root = root.path();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));

    // The default machine's microphone is an ordinary one, and no routing program runs.
    Json r = d.request(1, "mic_echo");
    EXPECT_EQ(r["data"], Json::parse(R"({"listening":[],"programs":[],"virtual_mic":null})")) << json::dump(r);

    ASSERT_EQ(d.request(2, "save_settings", {{"settings", {{"microphone_device", "VB-Audio Cable"}}}})["ok"], true);
    FakeGame obs(root.path() / "games", "obs");
    ASSERT_GT(obs.pid, 0);
    r = d.request(3, "mic_echo");
    EXPECT_EQ(r["data"], Json::parse(R"({"listening":[],"programs":["OBS"],"virtual_mic":"VB-Audio Cable"})"))
        << json::dump(r);
}

}  // namespace
}  // namespace vantle::testing
