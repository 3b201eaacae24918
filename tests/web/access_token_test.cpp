// The bearer token and its renewal, and the service requests that use it, against the
// fake service in this process.
#include "web/access_token.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "web/fake_service.h"
#include "web/service_client.h"
#include "web/session_fixture.h"
#include "web/stored_session.h"

namespace vantle::web {
namespace {

using testing::FakeReply;
using testing::FakeService;
using testing::read_file;

const User kAnn{42, "Ann", "", std::nullopt, "ann"};

// Each test signs in with a chosen time left on the access token, makes calls against `svc`, then
// checks three things: the tokens in memory, what was stored, and the requests and events recorded
// on the way.
class TokenTest : public testing::SessionTest {
protected:
    void SetUp() override { svc.use_in_process(); }

    // Signed in as Ann with refresh token "refresh-0" and an access token expiring `in`
    // seconds from now.
    std::shared_ptr<AuthShared> signed_in(std::int64_t in = 0) {
        auto auth = std::make_shared<AuthShared>(storage(), clock);
        auth->tokens = AuthTokens{"access-0", "refresh-0", DEFAULT_SCOPE, kAnn, 0};
        // The sum is done in signed arithmetic, so a negative `in` gives an expiry in the past.
        // The default of 0 expires right now, which is inside the renewal window, so the first
        // call for a token has to renew.
        auth->tokens->expires_at = static_cast<std::uint64_t>(static_cast<std::int64_t>(auth_unix_now(*auth)) + in);
        auth->state = AuthState::authenticated(kAnn);
        return auth;
    }
    std::size_t token_posts() { return svc.requests_to("POST", "/oauth/token").size(); }
    // The kinds in the order they were emitted; other events are left out.
    std::vector<std::string> state_kinds() {
        std::vector<std::string> out;
        for (auto& e : events_named("auth-state-changed")) out.push_back(e["kind"]);
        return out;
    }

    FakeService svc;
};

TEST_F(TokenTest, ATokenIsRenewedWithin300SecondsOfItsExpiry) {
    svc.serve_token_grant();
    // One second outside the window: the stored token is returned and nothing is posted.
    auto auth = signed_in(301);
    EXPECT_EQ(*auth_access_token(*auth, *sink), "access-0");
    EXPECT_EQ(token_posts(), 0u);

    auth->tokens->expires_at -= 1;  // 300 s left
    // Read before the renewal, so that the new expiry can be compared exactly with this moment
    // plus 3600 seconds.
    const std::uint64_t now = auth_unix_now(*auth);
    EXPECT_EQ(*auth_access_token(*auth, *sink), "access-1");
    const auto posts = svc.requests_to("POST", "/oauth/token");
    ASSERT_EQ(posts.size(), 1u);
    // The whole body is compared, so the order of the fields counts too. It is form-encoded, which
    // turns the spaces between scopes into plus signs.
    EXPECT_EQ(posts[0].body, std::string("grant_type=refresh_token&refresh_token=refresh-0&client_id=") +
                                 OAUTH_CLIENT_ID +
                                 "&scope=profile.read+profile.write+clips.read+clips.publish+clips.manage+social+"
                                 "notifications.read");
    EXPECT_EQ(posts[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(posts[0].header("user-agent"), daemon_user_agent());
    EXPECT_EQ(auth->tokens->refresh_token, "refresh-1");
    EXPECT_EQ(auth->tokens->expires_at, now + 3600);
    EXPECT_EQ(auth->tokens->scope, DEFAULT_SCOPE);
    // A renewal also updates the stored session: the rotated refresh token goes to the secret
    // store, the user's profile to the session file.
    EXPECT_EQ(secrets->token(), "refresh-1");
    EXPECT_NE(read_file(session_file()).find(R"("slug":"ann")"), std::string::npos);
    EXPECT_EQ(state_kinds(), (std::vector<std::string>{"refreshing", "authenticated"}));
}

TEST_F(TokenTest, ConcurrentCallersShareOneRenewal) {
    svc.respond("POST", "/oauth/token", [](const testing::FakeRequest&) {
        FakeReply r{200, R"({"access_token":"access-1","refresh_token":"refresh-1","expires_in":3600})"};
        // The delay holds the first renewal open long enough for the other threads to arrive while
        // it is still under way.
        r.delay = std::chrono::milliseconds(200);
        return r;
    });
    auto auth = signed_in();
    // Sized up front, so each thread writes only its own element and no lock is needed. A failed
    // call shows up as "failed" in the comparison below.
    std::vector<std::string> got(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
        threads.emplace_back([&, i] { got[i] = auth_access_token(*auth, *sink).value_or("failed"); });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, "access-1");
    // Ten callers, one post: those who waited took the token the first one fetched.
    EXPECT_EQ(token_posts(), 1u);
}

// Sorts failures into those that end the session and those that leave it for a later try. A 401 or
// an invalid_grant means the refresh token is no longer accepted, so tokens, secret and session
// file all go. A 5xx or an unreadable 200 says nothing about the token, so all three stay.
TEST_F(TokenTest, RenewalFailures) {
    struct Case {
        FakeReply reply;
        std::string error;
        bool signed_out;
    };
    // The invalid_grant match ignores case and works on a plain-text body as well. The message
    // quotes `error` and `error_description` only when the body is JSON, so "INVALID_GRANT" signs
    // out without being quoted.
    const Case cases[] = {
        {{400, R"({"error":"invalid_grant"})"},
         "session expired, please sign in again (refresh failed (400 Bad Request): error=invalid_grant)", true},
        {{401, ""}, "session expired, please sign in again (refresh failed (401 Unauthorized))", true},
        {{400, "INVALID_GRANT"}, "session expired, please sign in again (refresh failed (400 Bad Request))", true},
        {{503, ""}, "could not refresh session (refresh failed (503 Service Unavailable))", false},
        {{500, R"({"error":"server_error","error_description":"db down"})"},
         "could not refresh session (refresh failed (500 Internal Server Error): error=server_error error_description=db down)",
         false},
        {{200, "{}"}, "could not refresh session (parse refresh response: missing field `access_token` at line 1 column 2)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        svc.reply("POST", "/oauth/token", c.reply);
        // A new AuthShared for each case, because the cooldown is kept in it and would otherwise
        // block the next case's renewal.
        auto auth = signed_in();
        // Stored first, so that the checks below can tell a session that was removed from one that
        // was never written.
        ASSERT_TRUE(auth_persist_session(auth->storage, *auth->tokens).ok());
        {
            // The sink is shared by all cases; clearing it leaves only this renewal's events for
            // state_kinds.
            std::lock_guard<std::mutex> lk(sink->mu);
            sink->events.clear();
        }
        auto r = auth_access_token(*auth, *sink);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(auth->tokens.has_value(), !c.signed_out);
        EXPECT_EQ(secrets->token().has_value(), !c.signed_out);
        EXPECT_EQ(std::filesystem::exists(session_file()), !c.signed_out);
        // Both outcomes leave "refreshing" again: a transient failure returns to "authenticated",
        // a final one ends in "anonymous".
        const std::vector<std::string> kinds = {"refreshing", c.signed_out ? "anonymous" : "authenticated"};
        EXPECT_EQ(state_kinds(), kinds);
    }
}

TEST_F(TokenTest, CooldownAfterATransientFailure) {
    svc.reply("POST", "/oauth/token", FakeReply{503, ""});
    auto auth = signed_in();
    EXPECT_FALSE(auth_access_token(*auth, *sink).ok());
    // The second call is refused locally, with the seconds left in its text. After 14 of the 15
    // seconds it says 1s, and the count of posts is still one.
    EXPECT_EQ(auth_access_token(*auth, *sink).error(), "refresh on cooldown for 15s");
    clock->advance(std::chrono::seconds(14));
    EXPECT_EQ(auth_access_token(*auth, *sink).error(), "refresh on cooldown for 1s");
    EXPECT_EQ(token_posts(), 1u);
    // A token that is still fresh is handed out during the cooldown.
    auth->tokens->expires_at = auth_unix_now(*auth) + 3600;
    EXPECT_EQ(*auth_access_token(*auth, *sink), "access-0");
    // After 15 s the next renewal is tried.
    auth->tokens->expires_at = 0;
    // 14 + 1 = 15 seconds: the cooldown is over at exactly 15, not one second later.
    clock->advance(std::chrono::seconds(1));
    svc.serve_token_grant();
    EXPECT_EQ(*auth_access_token(*auth, *sink), "access-1");
    // A successful renewal clears the cooldown.
    EXPECT_EQ(auth->refresh_cooldown_until, 0u);
}

// A renewal that fails only after long (the token endpoint's time-out is 30 s) is the
// outcome for every caller that waited for it: the cooldown runs from its failure, so
// none of them sends a renewal of its own after it, one after another.
TEST_F(TokenTest, ASlowFailedRenewalIsTheOutcomeOfEveryoneWaiting) {
    svc.respond("POST", "/oauth/token", [this](const testing::FakeRequest&) {
        // Moving the clock inside the handler makes the renewal last 20 seconds without a real
        // wait. Counted from its start, a 15-second cooldown would have run out 5 seconds before
        // the failure, and the next waiting caller would post again.
        clock->advance(std::chrono::seconds(20));
        return FakeReply{503, ""};
    });
    auto auth = signed_in();
    constexpr int kCallers = 6;
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i)
        threads.emplace_back([&, i] { got[i] = auth_access_token(*auth, *sink).error(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(token_posts(), 1u);
    // Which thread sends the renewal is not fixed, so the results are sorted: "could not" comes
    // before "refresh on", which puts the sender's error first and the five waiters' after it.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got.front(), "could not refresh session (refresh failed (503 Service Unavailable))");
    for (int i = 1; i < kCallers; ++i) EXPECT_EQ(got[i], "refresh on cooldown for 15s");
    // The clock has not moved since the failure, so the full 15 seconds are still left.
    EXPECT_EQ(auth_access_token(*auth, *sink).error(), "refresh on cooldown for 15s");
}

TEST_F(TokenTest, NotSignedInSendsNothing) {
    // An AuthShared that never got tokens. The token call and both kinds of request must stop
    // before anything reaches the network.
    AuthShared auth(storage(), clock);
    EXPECT_EQ(auth_access_token(auth, *sink).error(), "not signed in");
    EXPECT_EQ(api_request_value(auth, *sink, ApiMethod::Get, "/api/me/friends").error(), "not signed in");
    EXPECT_EQ(api_send(auth, *sink, ApiMethod::Post, "/api/notifications/read-all").error(), "not signed in");
    EXPECT_TRUE(svc.requests().empty());
}

// A sign-out while the renewal is on its way stands: the renewed tokens are dropped.
TEST_F(TokenTest, ASignOutDuringTheRenewalIsNotUndone) {
    svc.serve_token_grant();
    auto auth = signed_in();
    ASSERT_TRUE(auth_persist_session(auth->storage, *auth->tokens).ok());
    // The sign-out runs while the service handles the token request, so between the sending of the
    // renewal and its answer. The renewal must not hold a lock that auth_drop_session needs while
    // it waits, or this test would hang.
    svc.on_request([&](const testing::FakeRequest&) { auth_drop_session(*auth, *sink); });
    auto r = auth_access_token(*auth, *sink);
    ASSERT_FALSE(r.ok());
    // The caller gets the signed-out error although the service did grant a token.
    EXPECT_EQ(r.error(), "not signed in");
    EXPECT_FALSE(auth->tokens);
    EXPECT_FALSE(secrets->token());
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    // "anonymous" has to be the last event; a later "authenticated" would show the user as signed
    // in again.
    EXPECT_EQ(state_kinds().back(), "anonymous");
}

// The service has already rotated the refresh token: the new one is kept even when it
// cannot be stored.
TEST_F(TokenTest, RotatedTokensAreKeptWhenTheyCannotBeStored) {
    svc.serve_token_grant();
    auto auth = signed_in();
    // Makes the secret store refuse the write. Going back to "refresh-0" would lose the session,
    // since the service has already replaced it.
    secrets->fail_set = "locked";
    EXPECT_EQ(*auth_access_token(*auth, *sink), "access-1");
    EXPECT_EQ(auth->tokens->refresh_token, "refresh-1");
    EXPECT_EQ(auth_state_snapshot(*auth), AuthState::authenticated(kAnn));
}

TEST_F(TokenTest, RequestValueRenewsOnceAfterA401) {
    svc.serve_token_grant();
    svc.script("GET", "/api/x", {FakeReply{401, ""}, FakeReply{200, R"({"ok":[1]})"}});
    // An hour is left, so the expiry gives no reason to renew; the scripted 401 alone causes it.
    auto auth = signed_in(3600);
    auto v = api_request_value(*auth, *sink, ApiMethod::Get, "/api/x");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(json::dump(*v), R"({"ok":[1]})");
    const auto gets = svc.requests_to("GET", "/api/x");
    ASSERT_EQ(gets.size(), 2u);
    // The retry must carry the renewed token, not repeat the one just rejected.
    EXPECT_EQ(gets[0].header("authorization"), "Bearer access-0");
    EXPECT_EQ(gets[1].header("authorization"), "Bearer access-1");
    EXPECT_EQ(gets[1].header("accept"), "application/json");
    EXPECT_TRUE(auth_tokens_present(*auth));

    // With a body: JSON with its content type.
    svc.reply("POST", "/api/y", FakeReply{200, "[]"});
    ASSERT_TRUE(api_request_value(*auth, *sink, ApiMethod::Post, "/api/y", json::Json{{"a", 1}}).ok());
    const auto posts = svc.requests_to("POST", "/api/y");
    // The token renewed above is still good, so this request goes out once.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, R"({"a":1})");
    EXPECT_EQ(posts[0].header("content-type"), "application/json");
}

TEST_F(TokenTest, RequestValueFailures) {
    svc.serve_token_grant();
    FakeReply closed{200, R"({"a":1})"};
    // The connection is broken off, which must be reported as a read error and not as bad JSON.
    closed.close = true;
    FakeReply moved{302, ""};
    // A redirect to another host counts as a failed request. Following it could take the bearer
    // token to that host, so the end of the test checks that nothing asked for /elsewhere.
    moved.headers.push_back({"Location", "https://storage.test/elsewhere"});
    struct Case {
        FakeReply reply;
        std::string error_start;
    };
    // A decode error gives the position and the body: in {"a":1} x the object takes columns 1 to 7
    // and the space 8, so the stray x is at column 9. A 429 drops the usual text and puts its body
    // behind "rate_limited:".
    const Case cases[] = {
        {{200, ""}, "decode /api/x: EOF while parsing a value at line 1 column 0 - body: "},
        {{200, "{\"a\":1} x"}, "decode /api/x: trailing characters at line 1 column 9 - body: {\"a\":1} x"},
        {closed, "read /api/x: "},
        {moved, "GET /api/x failed (302 Found): "},
        {{404, "gone"}, "GET /api/x failed (404 Not Found): gone"},
        {{429, R"({"retry":5})"}, R"(rate_limited:{"retry":5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error_start);
        svc.reply("GET", "/api/x", c.reply);
        auto auth = signed_in(3600);
        auto r = api_request_value(*auth, *sink, ApiMethod::Get, "/api/x");
        ASSERT_FALSE(r.ok());
        // Only the start is compared, because the read error goes on with a detail that the table
        // leaves open.
        EXPECT_EQ(r.error().substr(0, c.error_start.size()), c.error_start) << r.error();
        // None of these replies says anything about the token, so the session stays.
        EXPECT_TRUE(auth_tokens_present(*auth));
    }
    EXPECT_TRUE(svc.requests_to("GET", "/elsewhere").empty());
}

TEST_F(TokenTest, A401AfterTheRenewalSignsOut) {
    svc.serve_token_grant();
    // This reply is given every time, so the retry with the renewed token is refused too. That
    // second 401 ends the session: two GETs, one renewal, no third try.
    svc.reply("GET", "/api/x", FakeReply{401, "nope"});
    auto auth = signed_in(3600);
    ASSERT_TRUE(auth_persist_session(auth->storage, *auth->tokens).ok());
    EXPECT_EQ(api_request_value(*auth, *sink, ApiMethod::Get, "/api/x").error(), "GET /api/x failed (401 Unauthorized): nope");
    EXPECT_FALSE(auth_tokens_present(*auth));
    EXPECT_FALSE(secrets->token());
    EXPECT_EQ(svc.requests_to("GET", "/api/x").size(), 2u);
    EXPECT_EQ(token_posts(), 1u);
}

TEST_F(TokenTest, RepliesWithoutAValue) {
    svc.serve_token_grant();
    svc.reply("POST", "/api/done", FakeReply{204, ""});
    svc.reply("POST", "/api/text", FakeReply{200, "not json"});
    svc.reply("DELETE", "/api/denied", FakeReply{401, ""});
    auto auth = signed_in(3600);
    // api_send looks at the status alone: neither an empty 204 nor a 200 that is not JSON is an
    // error.
    for (const char* path : {"/api/done", "/api/text"}) {
        auto sent = api_send(*auth, *sink, ApiMethod::Post, path);
        EXPECT_TRUE(sent.ok()) << path << ": " << sent.error();
    }

    // Texts name the full URL; keeping the session after a second 401.
    EXPECT_EQ(api_send_keep_session(*auth, *sink, ApiMethod::Delete, "/api/denied").error(),
              "DELETE https://vantle.test/api/denied failed (401 Unauthorized): ");
    EXPECT_TRUE(auth_tokens_present(*auth));
    EXPECT_EQ(api_send(*auth, *sink, ApiMethod::Delete, "/api/denied").error(),
              "DELETE https://vantle.test/api/denied failed (401 Unauthorized): ");
    EXPECT_FALSE(auth_tokens_present(*auth));
    // Two calls, each sent once, renewed after the 401 and sent again: 2 x 2 = 4.
    EXPECT_EQ(svc.requests_to("DELETE", "/api/denied").size(), 4u);

    // Without a token: one attempt, no Authorization header, the state untouched.
    EXPECT_EQ(api_send_anonymous(ApiMethod::Delete, "/api/denied").error(),
              "DELETE https://vantle.test/api/denied failed (401 Unauthorized): ");
    const auto all = svc.requests_to("DELETE", "/api/denied");
    ASSERT_EQ(all.size(), 5u);
    // The fake gives an empty string for a header that was not sent.
    EXPECT_EQ(all.back().header("authorization"), "");
}

}  // namespace
}  // namespace vantle::web
