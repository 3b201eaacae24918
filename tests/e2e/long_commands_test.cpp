// Long commands each run on a thread of their own: requests that hang at the service,
// more of them than the machine has processors, hold up nothing else, neither a
// command that needs no network, nor another request to the service, nor (while the
// token renewal hangs) a command that needs no token.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e/harness.h"
#include "web/fake_service.h"

namespace vantle::testing {
namespace {

// More requests than any pool sized by the processor count would run at once.
std::size_t more_than_the_cores() { return std::max(2u, std::thread::hardware_concurrency()) + 2; }

FakeReply hanging() {
    FakeReply r;
    r.hang = true;
    return r;
}

// Normal mode against the fake service, whose every request can be held open at once.
struct HangRig {
    std::size_t n = more_than_the_cores();
    FakeService svc{FakeServiceOptions{.threads = more_than_the_cores() + 16}};
    TempDir root;
    std::unique_ptr<Daemon> d;

    void start() {
        d = start_normal_mode(root.path(), svc.write_hook_file(root.path()));
    }
    // The ids in [first, first + count) that have been answered so far.
    std::vector<int> answered(int first, std::size_t count) {
        std::vector<int> ids;
        for (int i = first; i < first + static_cast<int>(count); ++i)
            if (d->wait_reply(i, 0ms)) ids.push_back(i);
        return ids;
    }
};

TEST(LongCommands, HangingRequestsHoldUpNoOtherCommand) {
    HangRig rig;
    // The first n reports hang; the service answers the next one at once.
    std::vector<FakeReply> replies(rig.n, hanging());
    replies.push_back(FakeReply{201, ""});
    rig.svc.script("POST", "/api/bug-reports", replies);
    rig.start();
    Daemon& d = *rig.d;

    constexpr int kFirst = 100;
    for (std::size_t i = 0; i < rig.n; ++i)
        d.send_json(Json{{"id", kFirst + static_cast<int>(i)},
                         {"cmd", "submit_bug_report"},
                         {"kind", "feedback"},
                         {"userNote", "stuck " + std::to_string(i)}});
    // All of them are at the service together; none has come back.
    ASSERT_TRUE(rig.svc.wait_requests_to("POST", "/api/bug-reports", rig.n, Daemon::kWait));
    EXPECT_EQ(rig.answered(kFirst, rig.n), std::vector<int>{});

    // A command without network, and one more request to the service, answer while the
    // others still hang.
    EXPECT_EQ(d.request(1, "search_games", {{"q", "a"}})["data"], Json::array());
    EXPECT_EQ(d.request(2, "submit_bug_report", {{"kind", "feedback"}, {"userNote", "through"}})["data"], true);
    EXPECT_EQ(rig.answered(kFirst, rig.n), std::vector<int>{});
    EXPECT_EQ(rig.svc.requests_to("POST", "/api/bug-reports").size(), rig.n + 1);
}

TEST(LongCommands, AHangingTokenRenewalParksOnlyTheCommandsThatNeedAToken) {
    HangRig rig;
    rig.svc.reply("POST", "/oauth/token", hanging());
    rig.svc.reply("GET", "/api/me/friends", FakeReply{200, R"({"friends":[]})"});
    // Signed in with a user: the first request that needs the token renews it.
    plant_session(rig.root.path(), "refresh-0",
                  R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"x"})");
    rig.start();
    Daemon& d = *rig.d;

    constexpr int kFirst = 100;
    for (std::size_t i = 0; i < rig.n; ++i)
        d.send_json(Json{{"id", kFirst + static_cast<int>(i)}, {"cmd", "fetch_friends"}});
    ASSERT_TRUE(rig.svc.wait_requests_to("POST", "/oauth/token", 1, Daemon::kWait));

    EXPECT_EQ(d.request(1, "search_games", {{"q", "a"}})["data"], Json::array());
    EXPECT_EQ(d.request(2, "auth_status")["data"]["kind"], "refreshing");
    // The renewal still hangs, one for all: every friends request waits for it.
    EXPECT_EQ(rig.answered(kFirst, rig.n), std::vector<int>{});
    EXPECT_EQ(rig.svc.requests_to("POST", "/oauth/token").size(), 1u);
    EXPECT_TRUE(rig.svc.requests_to("GET", "/api/me/friends").empty());
}

}  // namespace
}  // namespace vantle::testing
