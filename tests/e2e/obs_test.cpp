// The OBS client through the real daemon (test-recorder mode) against the fake OBS
// server: switched on by the settings, it follows the stream; its failures and its
// switch-off reach the UI as `obs-state`.
#include <gtest/gtest.h>

#include "autoclip/loopback_client.h"
#include "e2e/harness.h"
#include "integrations/obs/fake_obs.h"
#include "json/writer.h"

namespace vantle::testing {
namespace {

// Saves settings that point the daemon at a fake OBS server on a local port, then reads the
// `obs-state` events that result. The events are taken one at a time with wait_event, so the
// expectations stand in the order in which the states must be announced. The first test swaps one
// fake server for another in the same daemon; the second never gives the password the fake asks
// for.
Json obs_settings(std::uint16_t port, const std::string& password) {
    return {{"settings",
             {{"obs_ws_enabled", true}, {"streamer_mode_enabled", true}, {"obs_ws_port", port}, {"obs_ws_password", password}}}};
}

TEST(ObsEndToEnd, FollowsTheStreamAndSaysWhenOBSGoesAndWhenSwitchedOff) {
    FakeObs obs("hunter2");
    // The stream is already running before the daemon connects, so "live" has to follow
    // "connected" without a change on the server's side.
    obs.set_stream(true, 1905000);
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    int id = 1;
    ASSERT_EQ(d.request(id++, "save_settings", obs_settings(obs.port(), "hunter2"), 60s)["ok"], true);
    auto e = d.wait_event("obs-state");
    ASSERT_TRUE(e) << d.stderr_text();
    EXPECT_EQ((*e)["payload"], (Json{{"state", "connected"}}));
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (Json{{"state", "live"}}));
    // Comparing with a vector of one entry checks the number of logins as well as the answer
    // computed from password, salt and challenge.
    EXPECT_EQ(obs.identify_auth(),
              std::vector<std::string>{FakeObs::expected_auth("hunter2", FakeObs::kSalt, FakeObs::kChallenge)});

    // OBS goes away.
    obs.stop();
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (Json{{"state", "failed"}, {"message", "OBS closed the connection."}}));
    // Two failures are expected: first the lost connection, then this one, which names the port
    // that no longer answers.
    const std::string gone = "OBS is not answering on port " + std::to_string(obs.port()) +
                             ". Is OBS open with its WebSocket server on?";
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (Json{{"state", "failed"}, {"message", gone}}));

    // Back, then switched off while connected.
    FakeObs again;
    ASSERT_EQ(d.request(id++, "save_settings", obs_settings(again.port(), ""), 60s)["ok"], true);
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (Json{{"state", "connected"}})) << json::dump(*e);
    ASSERT_EQ(d.request(id++, "save_settings", Json{{"settings", {{"obs_ws_enabled", false}}}}, 60s)["ok"], true);
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    // Switching off a live connection gives "failed" with a null message first, and only then
    // "off".
    EXPECT_EQ((*e)["payload"], (Json{{"state", "failed"}, {"message", nullptr}}));
    e = d.wait_event("obs-state");
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["payload"], (Json{{"state", "off"}}));
}

TEST(ObsEndToEnd, APasswordOBSAsksForAndNobodyGaveIsAskedFor) {
    FakeObs obs("hunter2");
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready", 60s));
    ASSERT_EQ(d.request(1, "save_settings", obs_settings(obs.port(), ""), 60s)["ok"], true);
    auto e = d.wait_event("obs-state");
    ASSERT_TRUE(e) << d.stderr_text();
    EXPECT_EQ((*e)["payload"], (Json{{"state", "failed"}, {"message", "OBS wants a password. Enter it in Settings."}}));
    EXPECT_TRUE(d.wait_stderr("obs: OBS wants a password. Enter it in Settings."));
    EXPECT_EQ(d.stderr_text().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace vantle::testing
