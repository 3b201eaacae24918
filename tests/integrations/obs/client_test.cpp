// The OBS client in process against the fake OBS server: identification with the
// authentication string, the stream state and its events, the failures it publishes,
// and stopping.
#include "integrations/obs/client.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/obs_stream_state.h"
#include "core/settings_record.h"
#include "core/tap_sink_fixture.h"
#include "integrations/obs/fake_obs.h"
#include "json/writer.h"

namespace vantle::obs {
namespace {

using json::Json;
using namespace std::chrono_literals;
using testing::FakeObs;
using testing::LoopbackPeer;

// Wall clock, because stream_started_at_ms is compared with it as milliseconds since the epoch.
std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Tests steer the process-wide client through the shared settings and start_obs_client, and judge
// it by the obs-state events in sink and the global stream record.
class ObsClientTest : public ::testing::Test {
protected:
    void SetUp() override { state = std::make_shared<SharedState>(settings_default()); }
    // With the setting off, start_obs_client stops the client, which would otherwise run on into
    // the next test.
    void TearDown() override {
        set([](Settings& s) { s.obs_ws_enabled = false; });
        start_obs_client(sink, state);
    }
    void set(const std::function<void(Settings&)>& change) {
        auto g = lock_or_recover(*state);
        change(g->settings);
    }
    void run(std::uint16_t port, const std::string& password) {
        set([&](Settings& s) {
            s.obs_ws_enabled = true;
            s.streamer_mode_enabled = true;
            s.obs_ws_port = port;
            s.obs_ws_password = password;
        });
        start_obs_client(sink, state);
    }
    std::vector<Json> states() {
        std::vector<Json> out;
        std::lock_guard lk(sink->mu);
        for (auto& [name, payload] : sink->events)
            if (name == "obs-state") out.push_back(payload);
        return out;
    }
    // Waits until `n` obs-state events came; the n-th (null on time-out).
    Json wait_state(std::size_t n, std::chrono::milliseconds limit = 30s) {
        // n counts from 1, over all obs-state events now in sink. The null on time-out makes the
        // caller's comparison fail with a readable difference instead of indexing past the end.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto s = states();
            if (s.size() >= n) return s[n - 1];
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }

    std::shared_ptr<testing::TapRunningSink> sink = std::make_shared<testing::TapRunningSink>();
    StateHandle state;
};

TEST_F(ObsClientTest, IdentifiesWithThePasswordFollowsTheStreamAndSaysOffWhenSwitchedOff) {
    FakeObs obs("hunter2");
    run(obs.port(), "hunter2");
    ASSERT_EQ(wait_state(1), (Json{{"state", "connected"}}));
    // The vector must hold exactly one string: one identification, made from the password and the
    // fake server's salt and challenge.
    EXPECT_EQ(obs.identify_auth(), std::vector<std::string>{FakeObs::expected_auth("hunter2", FakeObs::kSalt,
                                                                                    FakeObs::kChallenge)});
    ASSERT_GE(obs.wait_status_requests(1), 1);
    EXPECT_TRUE(obs_stream_state().connected);

    // A stream starts: OBS says so, and the client asks at once (well before its 10 s poll).
    const auto first_request = std::chrono::steady_clock::now();
    // Order matters: the client answers the event by asking for the status, so the fake server
    // must already report the stream as live.
    obs.set_stream(true, 1905000);
    obs.push(Json{{"op", 5}, {"d", {{"eventType", "StreamStateChanged"}, {"eventIntent", 64}}}});
    // 9 s is below the 10 s poll, so the second request is put down to the event and not to the
    // poll.
    ASSERT_GE(obs.wait_status_requests(2, 9s), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - first_request, 9s);
    EXPECT_EQ(wait_state(2), (Json{{"state", "live"}}));
    const ObsStreamState live = obs_stream_state();
    ASSERT_TRUE(live.live && live.connected && live.stream_started_at_ms);
    // The start is the time of the answer minus 1905000 ms, so now minus the start should not be
    // less than that; the extra 60 s leave room for a slow run.
    const std::uint64_t offset = now_ms() - *live.stream_started_at_ms;
    EXPECT_GE(offset, 1905000u);
    EXPECT_LT(offset, 1905000u + 60000u);

    // A new password starts a new client without "off".
    set([](Settings& s) { s.obs_ws_password = "wrong"; });
    start_obs_client(sink, state);
    // Event 3 is the old client's end without a message, event 4 the new client's refusal.
    EXPECT_EQ(wait_state(3), (Json{{"state", "failed"}, {"message", nullptr}}));
    EXPECT_EQ(wait_state(4), (Json{{"state", "failed"}, {"message", "OBS closed the connection."}}));

    // Switched off: the connection's end without a message, then off; the record is reset.
    // (The replaced client may end quietly while it waits to retry, or with a null
    // failure when it was connecting again.)
    set([](Settings& s) { s.obs_ws_password = "hunter2"; });
    start_obs_client(sink, state);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (states().back() != Json{{"state", "live"}} && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    const std::size_t before = states().size();
    ASSERT_EQ(states().back(), (Json{{"state", "live"}}));
    set([](Settings& s) { s.obs_ws_enabled = false; });
    start_obs_client(sink, state);
    // No waiting is needed from here: start_obs_client returns with the client stopped and its
    // last events already in the sink.
    EXPECT_FALSE(obs_client_running());
    auto s = states();
    ASSERT_EQ(s.size(), before + 2) << json::dump(Json(s));
    EXPECT_EQ(s[before], (Json{{"state", "failed"}, {"message", nullptr}}));
    EXPECT_EQ(s[before + 1], (Json{{"state", "off"}}));
    const ObsStreamState after = obs_stream_state();
    EXPECT_FALSE(after.connected || after.live || after.stream_started_at_ms);
}

TEST_F(ObsClientTest, ConnectionsThatFailArePublishedWithTheirSentence) {
    // Makes a peer that completes the WebSocket handshake and opens with the given message. If the
    // client sends a frame, it gets an op 3 in place of the expected answer. The peer then holds
    // the connection open, so the failure has to come from the message and not from a closed
    // socket. message is captured by value, as the returned function outlives this call.
    auto say_first = [](std::string message) {
        return [message](int fd, const std::atomic<bool>& stop) {
            const std::string head = testing::ws_read_head(fd, &stop);
            testing::send_all_bytes(fd, testing::ws_switch_reply(head) + testing::ws_frame(1, message));
            if (testing::ws_read_frame(fd, 10s, &stop)) testing::send_all_bytes(fd, testing::ws_frame(1, R"({"op":3})"));
            while (!stop.load()) std::this_thread::sleep_for(20ms);
        };
    };
    // Exactly one of obs and peer is set in each case: the fake server where the password matters,
    // a scripted peer where a wrong message does.
    struct Case {
        const char* what;
        std::function<std::unique_ptr<FakeObs>()> obs;
        LoopbackPeer::Serve peer;
        std::string password;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a password asked for and none set", [] { return std::make_unique<FakeObs>("hunter2"); }, {}, "",
         "OBS wants a password. Enter it in Settings."},
        {"a wrong password", [] { return std::make_unique<FakeObs>("hunter2"); }, {}, "hunter3",
         "OBS closed the connection."},
        {"no hello", {}, say_first(R"({"op":2})"), "", "OBS did not say hello."},
        {"hello not an object", {}, say_first("[0]"), "", "OBS did not say hello."},
        {"identify answered with something else", {}, say_first(R"({"op":0,"d":{}})"), "",
         "OBS refused the password, or the connection."},
    };
    for (const auto& c : cases) {
        {
            // Emptied so that wait_state(1) means this case's first event and not one left from
            // the case before.
            std::lock_guard lk(sink->mu);
            sink->events.clear();
        }
        std::unique_ptr<FakeObs> obs = c.obs ? c.obs() : nullptr;
        std::unique_ptr<LoopbackPeer> peer = c.peer ? std::make_unique<LoopbackPeer>(c.peer) : nullptr;
        run(obs ? obs->port() : peer->port(), c.password);
        EXPECT_EQ(wait_state(1), (Json{{"state", "failed"}, {"message", c.message}})) << c.what;
        set([](Settings& s) { s.obs_ws_enabled = false; });
        // Stops the client while its server is still alive, since obs and peer are destroyed at
        // the end of the round.
        start_obs_client(sink, state);
        EXPECT_EQ(states().back(), (Json{{"state", "off"}})) << c.what;
    }
}

TEST_F(ObsClientTest, TheSameFailureAgainIsLoggedButPublishedOnce) {
    // Opened only to learn a port and then stopped, so the client finds nothing listening there.
    LoopbackPeer gone([](int, const std::atomic<bool>&) {});
    const std::uint16_t port = gone.port();
    gone.stop();
    run(port, "");
    const std::string message =
        "OBS is not answering on port " + std::to_string(port) + ". Is OBS open with its WebSocket server on?";
    EXPECT_EQ(wait_state(1), (Json{{"state", "failed"}, {"message", message}}));
    // The second attempt comes 3 s after the first.
    auto attempts = [&] {
        // The port in the searched message helps to keep log lines of other tests out of the
        // count.
        const auto ring = log_ring_snapshot();
        return std::count_if(ring.begin(), ring.end(),
                             [&](const std::string& l) { return l.find("obs: " + message) != std::string::npos; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (attempts() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_GE(attempts(), 2);
    EXPECT_EQ(states().size(), 1u);
}

TEST(ObsStreamStatus, StatusAnswersChangeTheRecordAsTheRulesSay) {
    // The defaults give a successful answer to the client's own request; a case overrides result
    // or id to make one that must be ignored.
    auto answer = [](Json data, bool result = true, std::string id = "vantle-stream-status") {
        return Json{{"op", 7},
                    {"d", {{"requestId", id}, {"requestStatus", {{"result", result}}}, {"responseData", data}}}};
    };
    // The record is global, so it is reset first; each case below then starts from what the one
    // before left.
    set_obs_stream_state(ObsStreamState{});
    struct Case {
        const char* what;
        Json message;
        bool changed;
        bool live;
        std::optional<std::uint64_t> age_ms;  // now minus the start, about
    };
    // Order matters. 60000 stores a start 60 s back. 61500 would move it by 1.5 s, so the stored
    // start stays and the expected age is still 60000. 63000 is compared with that stored start,
    // not with the last answer, so the drift is 3 s and the start is replaced. Had 61500 been
    // stored, 63000 would differ by only 1.5 s and report no change. The stop clears the start
    // even though a duration is sent.
    const std::vector<Case> cases = {
        {"another request's answer", answer({{"outputActive", true}}, true, "other"), false, false, std::nullopt},
        {"a failed request", answer({{"outputActive", true}}, false), false, false, std::nullopt},
        {"an event", Json{{"op", 5}, {"d", {{"eventType", "StreamStateChanged"}}}}, false, false, std::nullopt},
        {"live without a duration", answer({{"outputActive", true}}), true, true, std::nullopt},
        {"live again without a duration", answer({{"outputActive", true}}), false, true, std::nullopt},
        {"a negative duration gives no start", answer({{"outputActive", true}, {"outputDuration", -5}}), false, true,
         std::nullopt},
        {"a duration gives a start", answer({{"outputActive", true}, {"outputDuration", 60000}}), true, true, 60000},
        {"1.5 s of drift is no change", answer({{"outputActive", true}, {"outputDuration", 61500}}), false, true, 60000},
        {"3 s of drift is", answer({{"outputActive", true}, {"outputDuration", 63000}}), true, true, 63000},
        {"stopped", answer({{"outputActive", false}, {"outputDuration", 63000}}), true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(obs_apply_stream_status(c.message), c.changed) << c.what;
        const ObsStreamState s = obs_stream_state();
        EXPECT_EQ(s.live, c.live) << c.what;
        ASSERT_EQ(s.stream_started_at_ms.has_value(), c.age_ms.has_value()) << c.what;
        if (c.age_ms) {
            // The clock is read after the record was made, so the age comes out a little above the
            // expected one. The margin of 1000 ms stays below the 1.5 s drift, so a kept start can
            // be told from a replaced one.
            const std::uint64_t age = now_ms() - *s.stream_started_at_ms;
            EXPECT_GE(age, *c.age_ms) << c.what;
            EXPECT_LT(age, *c.age_ms + 1000) << c.what;
        }
    }
    // A start alone never reaches the UI: only the pair (connected, live) does.
    testing::TapRunningSink sink;
    std::string key;
    obs_emit_stream_state(sink, key);
    // key carries what was last emitted from one call to the next, so the same pair again emits
    // nothing.
    obs_emit_stream_state(sink, key);
    ASSERT_EQ(sink.events.size(), 1u);
    EXPECT_EQ(sink.events[0].second, (Json{{"state", "connected"}}));
}

}  // namespace
}  // namespace vantle::obs
