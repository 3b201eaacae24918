/*
 * Drives the HTTP client against a fake HTTPS service and checks both what the caller gets back
 * and what the service logged. A result counts as ok once a reply came through, whatever its
 * status; errors carry the stage at which the exchange ended, such as Send, TooLarge or Stopped.
 * The tests register replies on `fake`, send through the client and then compare the request log,
 * which shows when something was not sent at all. The last test needs no service and covers the
 * text helpers.
 */
#include "web/http_client.h"

#include <gtest/gtest.h>

#include "web/fake_service.h"
#include "web/test_hook.h"

namespace vantle::web {
namespace {

using testing::FakeReply;
using testing::FakeService;

constexpr std::size_t kCap = 2 * 1024 * 1024;

// The test framework builds a new fixture for each test, so `fake` starts with an empty log and
// the exact request counts below hold.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { fake.use_in_process(); }
    // The defaults suit a plain GET; `cap` limits the body, and `error_body` false asks for a
    // failure status without its body.
    HttpResult get(const std::string& path, std::size_t cap = kCap, bool error_body = true) {
        HttpRequest r;
        r.url = "https://vantle.test" + path;
        r.max_body = cap;
        r.read_error_body = error_body;
        return build_http_client()->send(r);
    }
    FakeService fake;
};

TEST_F(HttpClientTest, GetCarriesTheUserAgentAndReadsTheReply) {
    fake.reply("GET", "/api/x", FakeReply{200, "{\"a\":1}"});
    auto r = get("/api/x");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.response().status, 200);
    EXPECT_EQ(r.response().body, "{\"a\":1}");
    // Asked for in capitals on purpose: header lookup ignores case.
    EXPECT_EQ(r.response().header("CONTENT-TYPE").value_or(""), "application/json");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].header("user-agent"), daemon_user_agent());
    // `rfind` with position 0 tests for a prefix, as the rest of the text depends on the machine.
    EXPECT_EQ(daemon_user_agent().rfind("Vantle/0.7.51 (linux; ", 0), 0u);
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
    FakeReply moved{302, ""};
    moved.headers = {{"Location", "https://vantle.test/elsewhere"}};
    fake.reply("GET", "/from", moved);
    // Would answer 200 if the client followed the redirect, so the status of 302 and the single
    // logged request both show that it did not.
    fake.reply("GET", "/elsewhere", FakeReply{200, "no"});
    auto r = get("/from");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.response().status, 302);
    EXPECT_EQ(r.response().header("location").value_or(""), "https://vantle.test/elsewhere");
    EXPECT_EQ(fake.requests().size(), 1u);
}

// The cap holds for declared lengths, undeclared (chunked) bodies, and a declared
// length over the cap is refused before any of the body comes: that reply never sends
// its body, so reading it would end in the time-out instead.
TEST_F(HttpClientTest, BodyCapsAreEnforcedWhileReading) {
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked, declare_only, fits;
    } cases[] = {
        {"declared, at the cap", kCap, false, false, true},
        {"declared, one byte over", kCap + 1, false, false, false},
        {"chunked, at the cap", kCap, true, false, true},
        {"chunked, one byte over", kCap + 1, true, false, false},
        {"declared over, body never sent", kCap + 1, false, true, false},
    };
    for (const auto& c : cases) {
        // The body is built at full size even for `declare_only`, as its size is the length being
        // declared.
        FakeReply reply{200, std::string(c.size, 'x')};
        reply.chunked = c.chunked;
        reply.declare_only = c.declare_only;
        fake.reply("GET", "/big", reply);
        auto r = get("/big");
        if (c.fits) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
            EXPECT_EQ(r.response().body.size(), c.size) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().stage, HttpError::Stage::TooLarge) << c.name;
            // The status line had already arrived when the limit was hit, so the error still
            // reports it.
            EXPECT_EQ(r.error().status, 200) << c.name;
        }
    }
}

TEST_F(HttpClientTest, AFailureStatusCanEndBeforeItsBody) {
    // Ten bytes over the cap, so reading this body would end in TooLarge; an ok result with an
    // empty body shows it was skipped.
    fake.reply("GET", "/fail", FakeReply{500, std::string(kCap + 10, 'e')});
    auto skipped = get("/fail", kCap, false);
    ASSERT_TRUE(skipped.ok()) << skipped.error().text;
    EXPECT_EQ(skipped.response().status, 500);
    EXPECT_TRUE(skipped.response().body.empty());

    // Takes the place of the earlier reply on the same path. This time the body is read, as
    // callers need it for the service's message.
    fake.reply("GET", "/fail", FakeReply{503, "busy"});
    auto read = get("/fail");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.response().status, 503);
    EXPECT_EQ(read.response().body, "busy");
}

TEST_F(HttpClientTest, BodiesGoOutWithOnlyTheCallersHeaders) {
    fake.reply("POST", "/api/game-fixes", FakeReply{204, ""});
    fake.reply("PATCH", "/api/me", FakeReply{200, "{}"});
    HttpRequest post;
    post.method = "POST";
    post.url = "https://vantle.test/api/game-fixes";
    // Large and without a Content-Type, as some HTTP libraries then add a form type or `Expect:
    // 100-continue` by themselves. The empty header values checked below show that neither went
    // out.
    post.body = std::string(5000, 'b');
    auto r = build_http_client()->send(post);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.response().status, 204);

    HttpRequest patch;
    patch.method = "PATCH";
    patch.url = "https://vantle.test/api/me";
    patch.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    patch.body = "{\"x\":1}";
    ASSERT_TRUE(build_http_client()->send(patch).ok());

    // Holds the requests in order of sending, so index 0 is the POST and index 1 the PATCH.
    const auto log = fake.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body.size(), 5000u);
    EXPECT_EQ(log[0].header("content-type"), "");
    EXPECT_EQ(log[0].header("expect"), "");
    EXPECT_EQ(log[1].method, "PATCH");
    EXPECT_EQ(log[1].body, "{\"x\":1}");
    EXPECT_EQ(log[1].header("content-type"), "application/json");
    EXPECT_EQ(log[1].header("authorization"), "Bearer t");
}

TEST_F(HttpClientTest, StreamedBodiesCanBeStopped) {
    fake.reply("GET", "/stream", FakeReply{200, std::string(512 * 1024, 's')});
    std::size_t seen = 0;
    HttpRequest r;
    r.url = "https://vantle.test/stream";
    // Returning false ends the transfer. The size of a piece is not fixed, so the test can only
    // ask that something was seen; stopping at 1000 bytes leaves most of the 512 KiB unread by the
    // callback.
    r.on_body = [&](std::string_view piece) {
        seen += piece.size();
        return seen < 1000;
    };
    auto res = build_http_client()->send(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().stage, HttpError::Stage::Stopped);
    EXPECT_GT(seen, 0u);
}

TEST_F(HttpClientTest, TheTotalTimeOutEndsAHangingReply) {
    FakeReply hang;
    hang.hang = true;
    fake.reply("GET", "/hang", hang);
    // A limit of 300 ms keeps the test short, and since the reply hangs, that limit is what ends
    // the request.
    auto client = make_http_client(HttpClientOptions{std::chrono::milliseconds(300)});
    HttpRequest r;
    r.url = "https://vantle.test/hang";
    auto res = client->send(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().stage, HttpError::Stage::Send);
    EXPECT_NE(res.error().text.find("Timeout"), std::string::npos) << res.error().text;
}

TEST_F(HttpClientTest, PeersAreCheckedAndOnlyHttpsIsSpoken) {
    fake.reply("GET", "/x", FakeReply{200, "ok"});
    // Without the test CA the fake's certificate is not trusted.
    auto untrusted = fake.network();
    untrusted.ca_pem.clear();
    // Replaces the network for this first half, so the TLS handshake fails and the GET is not
    // sent.
    test_hook_testing::set(untrusted);
    auto r = get("/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().stage, HttpError::Stage::Send);
    // Puts the usual network back, so that the plain request below fails for its scheme and not
    // for the missing CA.
    fake.use_in_process();

    HttpRequest plain;
    plain.url = "http://vantle.test/x";
    auto p = build_http_client()->send(plain);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().stage, HttpError::Stage::Send);
    // Covers both halves: neither the unverified peer nor the `http` URL led to a logged request.
    EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpTexts, StatusTextsAndErrorChains) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(200), "200 OK");
    // Codes with no standard reason phrase keep their number and get a fixed placeholder.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(0), "0 <unknown status code>");

    EXPECT_EQ(error_chain_text("error sending request", {"connect failed", "refused"}),
              "error sending request: connect failed: refused");
    // A cause the text already holds is skipped; at most six causes are looked at.
    EXPECT_EQ(error_chain_text("timed out: after 10 s", {"after 10 s", ""}), "timed out: after 10 s");
    // Seven causes go in and the seventh is dropped.
    EXPECT_EQ(error_chain_text("e", {"1", "2", "3", "4", "5", "6", "7"}), "e: 1: 2: 3: 4: 5: 6");
}

}  // namespace
}  // namespace vantle::web
