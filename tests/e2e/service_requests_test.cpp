// The signed-in session against the fake service (normal mode): rehydration at start,
// token renewal, and the friends and notifications commands.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "e2e/harness.h"
#include "web/fake_service.h"
#include "web/http_client.h"

namespace vantle::testing {
namespace {

// Signs a real daemon in against a fake web service and checks what it does with a stored session.
// The order is fixed: script the fake's replies, plant the session files, then start the daemon,
// because it works on the session from launch. After that the tests send commands and compare
// replies, events, the log, the token files and the requests the fake recorded. The text below is
// a stored session that already holds the user; leaving it out when planting forces a profile
// fetch.
const char* const kAnnStored =
    R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":"profile.read"})";

// The daemon is declared last and so destroyed first, while the service it talks to and the folder
// it writes in still exist.
struct ServiceRig {
    FakeService svc;
    TempDir root;
    std::unique_ptr<Daemon> d;
    // Kept apart from construction so that a test can script replies and plant a session before
    // the daemon runs.
    void start() {
        d = start_normal_mode(root.path(), svc.write_hook_file(root.path()));
    }
};

TEST(ServiceRequests, ATokenAloneIsRehydrated) {
    ServiceRig rig;
    rig.svc.serve_account(R"({"id":42,"name":"Ann","slug":"ann"})");
    plant_session(rig.root.path(), "refresh-0");
    rig.start();
    Daemon& d = *rig.d;
    ASSERT_TRUE(d.wait_stderr("[vantle/auth] rehydrated \u2014 signed in as Ann (id=42)\n")) << d.stderr_text();
    auto ev = d.wait_event("auth-state-changed");
    EXPECT_EQ(json::dump(d.request(1, "auth_status")["data"]),
              R"({"kind":"authenticated","user":{"email":"","id":42,"name":"Ann","slug":"ann","username":null}})");
    // Exactly two calls, in this order: the renewal turns refresh-0 into access-1, and the profile
    // fetch then uses that token.
    const auto reqs = rig.svc.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, "/oauth/token");
    EXPECT_EQ(reqs[1].path, "/api/me");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer access-1");
    // The renewal also handed out a new refresh token, which must replace the planted refresh-0 on
    // disk.
    EXPECT_EQ(read_file(d.token_file()), "refresh-1");
    struct stat st {};
    ASSERT_EQ(::stat((d.config_dir() / "session.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The profile reply had neither email nor username; they are stored as an empty string and
    // null.
    EXPECT_EQ(read_file(d.config_dir() / "session.json"),
              R"({"user":{"id":42,"name":"Ann","email":"","username":null,"slug":"ann"},"scope":")"
              "profile.read profile.write clips.read clips.publish clips.manage social notifications.read\"}");
    const std::string err = d.stderr_text();
    for (const char* secret : {"refresh-0", "refresh-1", "access-1"}) EXPECT_EQ(err.find(secret), std::string::npos);
}

TEST(ServiceRequests, ARehydrationAnswered401SignsOut) {
    ServiceRig rig;
    rig.svc.serve_token_grant();
    rig.svc.reply("GET", "/api/me", FakeReply{401, ""});
    plant_session(rig.root.path(), "refresh-0");
    rig.start();
    Daemon& d = *rig.d;
    // Other states may be announced first, so events are skipped until the anonymous one; a
    // timeout leaves ev empty and ends the loop.
    auto ev = d.wait_event("auth-state-changed");
    while (ev && (*ev)["payload"]["kind"] != "anonymous") ev = d.wait_event("auth-state-changed");
    ASSERT_TRUE(ev) << d.stderr_text();
    // The log line went out before the event, but on another pipe: wait for it.
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] rehydrate: fetch_me failed: /api/me (401 Unauthorized): \n"))
        << d.stderr_text();
    EXPECT_FALSE(std::filesystem::exists(d.token_file()));
    EXPECT_FALSE(std::filesystem::exists(d.config_dir() / "session.json"));
    EXPECT_EQ(d.request(1, "auth_has_tokens")["data"], false);
}

TEST(ServiceRequests, FriendsAfterARestoreShareOneRenewal) {
    ServiceRig rig;
    rig.svc.serve_token_grant();
    rig.svc.reply("GET", "/api/me/friends", FakeReply{200, R"({"friends":[{"id":7,"name":"Bo"}]})"});
    rig.svc.reply("GET", "/api/notifications", FakeReply{200, R"({"data":[],"meta":{"page":1}})"});
    rig.svc.reply("POST", "/api/notifications/read-all", FakeReply{204, ""});
    plant_session(rig.root.path(), "refresh-0", kAnnStored);
    rig.start();
    Daemon& d = *rig.d;
    // Sent without waiting for replies, so that several can need a token at once; asking one by
    // one would not show that they share the renewal.
    for (int i = 0; i < 10; ++i) d.send_json(json::Json{{"id", i}, {"cmd", "fetch_friends"}});
    for (int i = 0; i < 10; ++i) {
        auto r = d.wait_reply(i);
        ASSERT_TRUE(r);
        EXPECT_EQ(json::dump((*r)["data"]), R"({"friends":[{"id":7,"name":"Bo"}]})");
    }
    const auto posts = rig.svc.requests_to("POST", "/oauth/token");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body.substr(0, 54), "grant_type=refresh_token&refresh_token=refresh-0&clien");
    const auto gets = rig.svc.requests_to("GET", "/api/me/friends");
    ASSERT_EQ(gets.size(), 10u);
    EXPECT_EQ(gets[0].header("authorization"), "Bearer access-1");
    EXPECT_EQ(gets[0].header("accept"), "application/json");
    EXPECT_EQ(gets[0].header("user-agent"), web::daemon_user_agent());
    auto first = d.wait_event("auth-state-changed");
    auto second = d.wait_event("auth-state-changed");
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["payload"]["kind"], "refreshing");
    EXPECT_EQ((*second)["payload"]["kind"], "authenticated");

    // The page argument does not reach the service: page 3 still yields a target with per_page=20
    // alone.
    EXPECT_EQ(json::dump(d.request(20, "fetch_notifications", json::Json{{"page", 3}})["data"]),
              R"({"data":[],"meta":{"page":1}})");
    EXPECT_EQ(rig.svc.requests_to("GET", "/api/notifications").back().target, "/api/notifications?per_page=20");
    EXPECT_TRUE(d.request(21, "notifications_read_all")["data"].is_null());
    EXPECT_EQ(rig.svc.requests_to("POST", "/api/notifications/read-all").size(), 1u);
}

TEST(ServiceRequests, FailedRequestsTellTheUI) {
    ServiceRig rig;
    rig.svc.serve_token_grant();
    const std::string html = "<html>\n" + std::string(400, 'x') + "</html>";
    // The first five commands take one reply each, in this order, so the request ids below follow
    // the list.
    rig.svc.script("GET", "/api/me/friends",
                   {FakeReply{429, R"({"retry":5})"}, FakeReply{413, html},
                    FakeReply{422, R"({"error":"game_not_allowed"})"},
                    FakeReply{422, R"({"errors":{"size_bytes":1}})"}, FakeReply{200, ""}, FakeReply{401, "no"}});
    rig.svc.reply("POST", "/api/notifications/read-all", FakeReply{500, "down"});
    plant_session(rig.root.path(), "refresh-0", kAnnStored);
    rig.start();
    Daemon& d = *rig.d;
    EXPECT_EQ(error_of(d.request(1, "fetch_friends")), R"(rate_limited:{"retry":5})");
    const std::string too_large = error_of(d.request(2, "fetch_friends"));
    EXPECT_EQ(too_large.rfind("clip_too_large:<html> xxx", 0), 0u) << too_large;
    // The 414-byte page is cut short, its newline shown as a space; the ellipsis closing it takes
    // three bytes in UTF-8.
    EXPECT_EQ(too_large.substr(too_large.size() - 3), "\u2026");
    // Two replies with status 422 are told apart by their bodies: an error name, or an errors
    // object with size_bytes.
    EXPECT_EQ(error_of(d.request(3, "fetch_friends")), R"(game_not_allowed:{"error":"game_not_allowed"})");
    EXPECT_EQ(error_of(d.request(4, "fetch_friends")), R"(quota_exceeded:{"errors":{"size_bytes":1}})");
    EXPECT_EQ(error_of(d.request(5, "fetch_friends")),
              "decode /api/me/friends: EOF while parsing a value at line 1 column 0 - body: ");
    EXPECT_EQ(error_of(d.request(6, "notifications_read_all")),
              "POST https://vantle.test/api/notifications/read-all failed (500 Internal Server Error): down");
    // Two 401s: signed out.
    EXPECT_EQ(error_of(d.request(7, "fetch_friends")), "GET /api/me/friends failed (401 Unauthorized): no");
    EXPECT_EQ(d.request(8, "auth_has_tokens")["data"], false);
    EXPECT_FALSE(std::filesystem::exists(d.token_file()));
    // Counted first, so that an unchanged total shows the signed-out refusal was made without a
    // request.
    const std::size_t sent = rig.svc.requests().size();
    EXPECT_EQ(error_of(d.request(9, "fetch_friends")), "not signed in");
    EXPECT_EQ(rig.svc.requests().size(), sent);
}

TEST(ServiceRequests, RenewalFailures) {
    ServiceRig rig;
    // The 400 stands behind the 503 to catch a second renewal: the cooldown must answer command 2
    // before it is reached.
    rig.svc.script("POST", "/oauth/token",
                   {FakeReply{503, ""}, FakeReply{400, R"({"error":"invalid_grant"})"}});
    plant_session(rig.root.path(), "refresh-0", kAnnStored);
    rig.start();
    Daemon& d = *rig.d;
    EXPECT_EQ(error_of(d.request(1, "fetch_friends")),
              "could not refresh session (refresh failed (503 Service Unavailable))");
    EXPECT_TRUE(d.wait_stderr("[vantle/auth] transient refresh failure (keeping tokens, cooldown 15s): "
                              "refresh failed (503 Service Unavailable)\n"));
    EXPECT_EQ(error_of(d.request(2, "fetch_friends")).rfind("refresh on cooldown for ", 0), 0u);
    EXPECT_EQ(d.request(3, "auth_has_tokens")["data"], true);
}

}  // namespace
}  // namespace vantle::testing
