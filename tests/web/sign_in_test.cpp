// The browser sign-in in this process: PKCE values, the authorize address, the answer
// page, the loopback listener and the time-outs on a manual clock, the custom-address
// road, and the code exchange against the fake service.
#include "web/sign_in.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "util/text.h"
#include "util/url_head.h"
#include "web/access_token.h"
#include "web/code_exchange.h"
#include "web/fake_service.h"
#include "web/session_fixture.h"
#include "web/stored_session.h"

namespace vantle::web {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeService;

// Polls `done` until it holds or 30 s pass.
template <class F>
bool eventually(F done) {
    // Measured in real time, not on the manual clock, because the things waited for are real: a
    // started program, sockets and work that goes on after the call has returned.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One request to the loopback listener, as a browser sends it; the whole answer.
std::string browse(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tests use this text as a sign: a refused connection means that the listener has closed
    // its port.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "connect failed";
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Reads until the other side closes, which the answer announces with "Connection: close". A
    // listener that kept the connection open would leave the test hanging here.
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The body starts after the blank line, four bytes past its beginning. An answer without one gives
// an empty body.
std::string answer_body(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// If a name is repeated, the last value stays. For a text without "?", the search result plus one
// wraps round to 0 and the whole text is read as the query.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : form_pairs(url.substr(url.find('?') + 1))) out[k] = v;
    return out;
}

// A sign-in with a fake browser and a fake service. The browser is a small script that writes each
// address to a file, from which the tests play the browser's part themselves.
class SignInTest : public testing::SessionTest {
protected:
    void SetUp() override {
        svc.use_in_process();
        bin = dir.path() / "bin";
        std::filesystem::create_directories(bin);
        opened = dir.path() / "opened.txt";
        const auto script = bin / "xdg-open";
        // Appends one address per line, so line n belongs to the n-th sign-in. The address is
        // passed as an argument to "%s" and not as the format, since its escapes such as "%3A"
        // would otherwise be read as format codes.
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
        ::chmod(script.c_str(), 0755);
        // The script's folder is put in front of the old search path, so the fake is found before
        // a real xdg-open while the shell tools stay reachable.
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
        auth = std::make_shared<AuthShared>(storage(), clock);
    }

    // The addresses the fake browser was asked to open, waiting for the n-th.
    std::string opened_url(std::size_t n) {
        // The file is read again from the start at each try, because the script runs on its own
        // and may not have written yet when the sign-in call returns.
        std::vector<std::string> lines;
        EXPECT_TRUE(eventually([&] {
            lines.clear();
            std::ifstream in(opened);
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            return lines.size() >= n;
        }));
        // The expectation above does not stop the test, so a browser that was never opened ends in
        // an empty address here and not in a read past the list.
        return lines.size() >= n ? lines[n - 1] : std::string();
    }
    // The port is chosen per run and can be learned only from the redirect address inside the
    // authorize address. A result of 0 means that none was given.
    std::uint16_t listener_port(const std::string& url) {
        auto head = parse_url_head(query_of(url)["redirect_uri"]);
        return head && head->port ? *head->port : 0;
    }
    AuthState::Kind kind() { return auth_state_snapshot(*auth).kind; }
    bool pending() {
        // The pending attempt can be changed by the listener or a time-out at any moment, so it is
        // read under the record's lock.
        std::lock_guard<std::mutex> lk(auth->mu);
        return auth->pending.has_value();
    }
    std::vector<json::Json> state_events() { return events_named("auth-state-changed"); }

    FakeService svc;
    std::filesystem::path bin, opened;
    std::shared_ptr<AuthShared> auth;
};

TEST(SignInValues, VerifierStateAndChallenge) {
    const std::string verifier = make_code_verifier();
    EXPECT_EQ(verifier.size(), 64u);
    // These 66 characters are the ones RFC 7636 allows in a verifier; they need no escaping in a
    // form body.
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
              std::string::npos);
    const std::string state = make_csrf_state();
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    // Two states in a row must differ, as the state is what ties a callback to its own attempt.
    EXPECT_NE(make_csrf_state(), state);
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // SHA-256 gives 32 bytes, or 256 bits; at six bits per character that is 43 characters without
    // padding.
    EXPECT_EQ(code_challenge(verifier).size(), 43u);
}

TEST(SignInValues, CharactersAreDrawnEvenly) {
    // 64 000 characters of the 66-letter alphabet: each letter near 970 times. A bias
    // from taking bytes modulo 66 would give the first 58 letters about 1 090 and the
    // last eight about 730.
    std::map<char, int> seen;
    for (int i = 0; i < 1000; ++i)
        for (const char c : make_code_verifier()) ++seen[c];
    // All 66 letters have to appear; a letter that is never drawn would not be in the map and
    // would escape the loop below.
    ASSERT_EQ(seen.size(), 66u);
    // With about 970 expected, the normal spread is near 31, so both bounds are more than five
    // times that away and chance should not fail the test. The lower bound is the one a modulo
    // bias would break.
    for (const auto& [c, n] : seen) {
        EXPECT_GT(n, 800) << c;
        EXPECT_LT(n, 1140) << c;
    }
}

TEST(SignInValues, AnswerPageAndItsHead) {
    // The first argument tells whether the sign-in was refused, the second carries the server's
    // reason if there is one.
    const std::string page = sign_in_page(false, std::nullopt);
    EXPECT_NE(page.find("<title>Vantle desktop sign-in</title>"), std::string::npos);
    EXPECT_NE(page.find("You're signed in"), std::string::npos);
    EXPECT_NE(page.find("You can go back to Vantle now. This tab can be closed."), std::string::npos);
    EXPECT_NE(page.find("data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(page.find("class=\"hint\""), std::string::npos);
    // The image is embedded as data, so the page stays whole after the listener that served it has
    // gone.
    EXPECT_EQ(page.find("http"), std::string::npos) << "the page asks for nothing";

    // The length is that of the body in bytes: "<p>x</p>" has 3 + 1 + 4 = 8.
    EXPECT_EQ(sign_in_http_answer("<p>x</p>"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 8\r\n"
              "Cache-Control: no-store\r\nConnection: close\r\n\r\n<p>x</p>");

    // The reason comes out of the callback address and is put into HTML, so all five special
    // characters are tried. The ampersand has to be replaced before the others, or the "&" of
    // "&lt;" would be escaped a second time.
    const std::string bad = sign_in_page(true, std::string("<script>alert('x&y')</script>\""));
    EXPECT_NE(bad.find("Sign-in cancelled"), std::string::npos);
    EXPECT_NE(bad.find("Nothing was changed. You can close this tab and try again from Vantle."), std::string::npos);
    EXPECT_NE(bad.find("<div class=\"hint\"><b>To try again,</b> close this tab and press <code>Sign in</code> in "
                       "Vantle. The server said: <code>&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;&quot;"
                       "</code></div>"),
              std::string::npos);
    // Without a reason the hint stays and only the sentence about the server is left out.
    EXPECT_NE(sign_in_page(true, std::nullopt)
                  .find("<div class=\"hint\"><b>To try again,</b> close this tab and press <code>Sign in</code> in "
                        "Vantle.</div>"),
              std::string::npos);
}

TEST(SignInValues, CallbackParameters) {
    // Covers four rules at once: the last of two states wins, "+" and "%21" are decoded, unknown
    // names are ignored, and a bare name gives an empty value.
    const auto p = callback_params("state=a&code=x+y%21&state=b&other=1&error");
    EXPECT_EQ(p.state, std::optional<std::string>("b"));
    EXPECT_EQ(p.code, std::optional<std::string>("x y!"));
    EXPECT_EQ(p.error, std::optional<std::string>(""));
    // An absent name stays absent, which differs from the empty value above; a callback without an
    // error is recognised that way.
    EXPECT_FALSE(callback_params("").state);
}

TEST_F(SignInTest, AuthorizeAddressAndLoopbackRoad) {
    svc.serve_oauth();
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    EXPECT_EQ(kind(), AuthState::Kind::authenticating);
    const std::string url = opened_url(1);
    // Only the beginning is compared, up to the port, which changes from run to run.
    EXPECT_EQ(url.rfind("https://vantle.test/oauth/authorize?response_type=code&client_id=" +
                            std::string(OAUTH_CLIENT_ID) + "&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                        0),
              0u)
        << url;
    // The spaces between scopes are written as "%20" and not as "+".
    EXPECT_NE(url.find("&scope=profile.read%20profile.write%20clips.read%20clips.publish%20clips.manage%20social%20"
                       "notifications.read&state="),
              std::string::npos);
    EXPECT_TRUE(url.ends_with("&code_challenge_method=S256")) << url;
    auto q = query_of(url);
    EXPECT_EQ(q["state"].size(), 32u);
    EXPECT_EQ(q["code_challenge"].size(), 43u);
    const std::uint16_t port = listener_port(url);
    ASSERT_NE(port, 0);

    // Not the callback: the success page, and the listener waits on.
    const std::string icon = browse(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(icon.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ", 0), 0u);
    EXPECT_NE(icon.find("You're signed in"), std::string::npos);
    // A wrong state is ignored.
    EXPECT_NE(browse(port, "GET /callback?code=c&state=wrong HTTP/1.1\r\n\r\n").find("You're signed in"),
              std::string::npos);
    // Neither the stray request nor the wrong state may use up the attempt, though both were
    // answered with the success page. The page alone is therefore no proof of a sign-in.
    EXPECT_TRUE(pending());
    EXPECT_EQ(kind(), AuthState::Kind::authenticating);

    // The service sends the browser back with a code; a lower-case method is read too.
    HttpClient client(HttpClientOptions{});
    HttpRequest to_service;
    to_service.url = url;
    const HttpResult redirect = client.send(to_service);
    ASSERT_TRUE(redirect.ok());
    // The client hands back the redirect itself instead of following it, so the test can carry it
    // to the listener as a browser would.
    ASSERT_EQ(redirect.response().status, 302);
    const std::string back = *redirect.response().header("location");
    // A browser sends only the path and query in its request line, so the host and port are cut
    // off.
    const std::string target = back.substr(back.find("/callback"));
    const std::string answer = browse(port, "get " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(answer.find("You're signed in"), std::string::npos);
    // Both searches must land on the same position, which holds when the announced length equals
    // the length of the body received.
    EXPECT_EQ(answer.find("Content-Length: " + std::to_string(answer_body(answer).size()) + "\r\n"),
              answer.find("Content-Length"));

    // The page can arrive before the code exchange is over, so the state is polled. The second
    // wait prints the state reached if it is not the expected one.
    ASSERT_TRUE(eventually([&] { return kind() != AuthState::Kind::authenticating; }));
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::authenticated; }))
        << json::dump(auth_state_to_json(auth_state_snapshot(*auth)));
    EXPECT_EQ(auth_state_snapshot(*auth).user->name, "Ann");
    EXPECT_FALSE(pending());
    // Once the state is authenticated the session is already stored, token in the secret store and
    // user in the sidecar.
    EXPECT_EQ(secrets->token(), std::optional<std::string>("refresh-1"));
    EXPECT_TRUE(std::filesystem::exists(session_file()));
    const auto grants = svc.requests_to("POST", "/oauth/token");
    // Three requests reached the listener, but only the valid callback led to a code exchange.
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].body.rfind("grant_type=authorization_code&client_id=" + std::string(OAUTH_CLIENT_ID) +
                                       "&redirect_uri=http%3A%2F%2F127.0.0.1%3A",
                                   0),
              0u);
    // The user is fetched with the access token that the exchange has just returned.
    EXPECT_EQ(svc.requests_to("GET", "/api/me").at(0).header("authorization"), "Bearer access-1");
    // The listener has ended: the port is closed.
    EXPECT_TRUE(eventually([&] { return browse(port, "GET / HTTP/1.1\r\n\r\n") == "connect failed"; }));
}

TEST_F(SignInTest, RefusalAndMissingCode) {
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    std::string url = opened_url(1);
    // A refusal has to carry the right state as well; with a wrong one it would be ignored like
    // any stray request.
    const std::string state = query_of(url)["state"];
    const std::string refused =
        browse(listener_port(url), "GET /callback?error=%3Cscript%3Ex&state=" + state + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(refused.find("Sign-in cancelled"), std::string::npos);
    EXPECT_NE(refused.find("The server said: <code>&lt;script&gt;x</code>"), std::string::npos);
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::error; }));
    // The state keeps the reason decoded but unescaped, while the page above shows it escaped.
    // Whoever displays the message has to treat it as plain text.
    EXPECT_EQ(auth_state_snapshot(*auth).message, "authorization denied: <script>x");

    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    url = opened_url(2);
    // The state is right but no code is given. The browser still gets the success page, and the
    // failure is seen only in the application's state.
    EXPECT_NE(browse(listener_port(url), "GET /callback?state=" + query_of(url)["state"] + " HTTP/1.1\r\n\r\n")
                  .find("You're signed in"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::error; }));
    EXPECT_EQ(auth_state_snapshot(*auth).message, "missing code in callback");
    // Both attempts ended before the exchange, so the service was not contacted.
    EXPECT_TRUE(svc.requests().empty());
}

TEST_F(SignInTest, OverlongRequestLineIsCutAndAnswered) {
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    const std::string url = opened_url(1);
    // The state is right and stands before the long code, so what keeps the request from being
    // accepted is its length of over 20000 characters. The browser gets an answer all the same,
    // and the sign-in waits on.
    const std::string answer =
        browse(listener_port(url), "GET /callback?state=" + query_of(url)["state"] + "&code=" +
                                       std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("You're signed in"), std::string::npos);
    EXPECT_TRUE(pending());
    EXPECT_EQ(kind(), AuthState::Kind::authenticating);
}

TEST_F(SignInTest, CustomAddressRoad) {
    // With this argument the service sends the browser to the application's own address scheme
    // instead of the loopback listener.
    svc.serve_oauth(true);
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    const std::string url = opened_url(1);
    HttpRequest to_service;
    to_service.url = url;
    const HttpResult redirect = HttpClient(HttpClientOptions{}).send(to_service);
    ASSERT_TRUE(redirect.ok());
    const std::string back = *redirect.response().header("location");
    ASSERT_EQ(back.rfind("vantle://oauth/callback?code=", 0), 0u);

    // Addresses that are not the callback change nothing.
    auth_handle_callback_url(auth, sink, "vantle://oauth/other?" + back.substr(back.find('?') + 1));
    auth_handle_callback_url(auth, sink, "http://127.0.0.1/callback?" + back.substr(back.find('?') + 1));
    EXPECT_TRUE(pending());
    auth_handle_callback_url(auth, sink, back);
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::authenticated; }));
    // The listener notices and ends.
    EXPECT_TRUE(
        eventually([&] { return browse(listener_port(url), "GET / HTTP/1.1\r\n\r\n") == "connect failed"; }));

    // A text that is not an address shows its error even while signed in.
    auth_handle_callback_url(auth, sink, "");
    EXPECT_EQ(auth_state_snapshot(*auth).message, "malformed callback URL: relative URL without a base");
    EXPECT_TRUE(auth_tokens_present(*auth));
}

TEST_F(SignInTest, TimesOutAfter120SecondsAndIgnoresALateCallback) {
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    const std::string url = opened_url(1);
    // The two steps add up to exactly 120 s, so the time-out must act when its deadline is reached
    // and not only after it.
    clock->advance(119s);
    clock->advance(1s);
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::error; }));
    EXPECT_EQ(auth_state_snapshot(*auth).message, "sign-in timed out - try again");
    EXPECT_FALSE(pending());
    // The listener has ended with the pending sign-in.
    EXPECT_TRUE(
        eventually([&] { return browse(listener_port(url), "GET / HTTP/1.1\r\n\r\n") == "connect failed"; }));
    // The late callback carries the right state, yet there is no attempt left to match. It must
    // neither emit an event nor replace the message.
    const std::size_t before = state_events().size();
    auth_handle_callback_url(auth, sink,
                             "vantle://oauth/callback?code=c&state=" + query_of(url)["state"]);
    EXPECT_EQ(state_events().size(), before);
    EXPECT_EQ(auth_state_snapshot(*auth).message, "sign-in timed out - try again");
}

TEST_F(SignInTest, ASecondSignInReusesTheListenerAndMovesBothDeadlines) {
    svc.serve_oauth();
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    const std::string first = opened_url(1);
    clock->advance(100s);
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    // The same address means the same port, state and challenge, so a browser tab opened by the
    // first call can still finish the second.
    EXPECT_EQ(opened_url(2), first);
    // 130 s after the first call: its time-out and its listener's first deadline have
    // passed, yet the sign-in still waits and the port still answers.
    clock->advance(30s);
    HttpRequest to_service;
    to_service.url = first;
    const HttpResult redirect = HttpClient(HttpClientOptions{}).send(to_service);
    ASSERT_TRUE(redirect.ok());
    const std::string back = *redirect.response().header("location");
    EXPECT_NE(browse(listener_port(first), "GET " + back.substr(back.find("/callback")) + " HTTP/1.1\r\n\r\n")
                  .find("You're signed in"),
              std::string::npos);
    ASSERT_TRUE(eventually([&] { return kind() == AuthState::Kind::authenticated; }));
    // Looks at each state emitted so far, because the first call's time-out could have shown an
    // error for a moment and been overwritten by the success.
    for (const auto& e : state_events()) EXPECT_NE(e["kind"], "error") << json::dump(e);
}

TEST_F(SignInTest, ACancelDisarmsTheTimeOutAndEndsTheListener) {
    ASSERT_TRUE(auth_begin_sign_in(auth, sink).ok());
    const std::string url = opened_url(1);
    // The clock is not moved in this test, so the listener has to end because of the cancel and
    // not because of its deadline.
    auth_cancel_pending(*auth, *sink);
    EXPECT_TRUE(
        eventually([&] { return browse(listener_port(url), "GET / HTTP/1.1\r\n\r\n") == "connect failed"; }));
    // The cancelled attempt's time-out has nothing to end; a time-out of an older
    // generation never acts.
    sign_in_timeout_task(*auth, *sink, 1, clock->now());
    EXPECT_EQ(kind(), AuthState::Kind::anonymous);
}

TEST_F(SignInTest, WithoutABrowserTheSignInStillWaits) {
    ::setenv("PATH", (dir.path() / "empty").c_str(), 1);
    const Status s = auth_begin_sign_in(auth, sink);
    ASSERT_FALSE(s.ok());
    // The failure goes to the caller only. The state stays authenticating and the attempt stays
    // open, so a callback can still complete it.
    EXPECT_EQ(s.error(), "open browser: open: No program to open links was found (xdg-open).");
    EXPECT_EQ(kind(), AuthState::Kind::authenticating);
    EXPECT_TRUE(pending());
}

// ---- The code exchange -------------------------------------------------------------

class ExchangeTest : public SignInTest {
protected:
    // Runs the exchange on the test's own thread, without browser or listener, so requests and
    // state can be checked right afterwards with no polling.
    void exchange() { exchange_code_task(*auth, *sink, "code-x", std::string(64, 'v'), "http://127.0.0.1:9/callback"); }
    std::string message() { return auth_state_snapshot(*auth).message; }
};

TEST_F(ExchangeTest, ServerErrorsAreTriedThreeTimesOneAndTwoSecondsApart) {
    svc.reply("POST", "/oauth/token", FakeReply{503, ""});
    const auto start = clock->now();
    exchange();
    // The body is empty, so the message ends after the status.
    EXPECT_EQ(message(), "token exchange failed (503 Service Unavailable)");
    EXPECT_EQ(svc.requests_to("POST", "/oauth/token").size(), 3u);
    // Waits of 1 s and 2 s lie between the three attempts, and none follows the last. The manual
    // clock makes the sum exact and the test quick.
    EXPECT_EQ(clock->now() - start, 3s);
    EXPECT_EQ(svc.requests_to("POST", "/oauth/token")[0].body,
              "grant_type=authorization_code&client_id=" + std::string(OAUTH_CLIENT_ID) +
                  "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcallback&code_verifier=" + std::string(64, 'v') +
                  "&code=code-x");
}

// A manual clock that tells the test of each wait, so that the network can change
// between two attempts.
class SteppingClock final : public platform::Clock {
public:
    MonoTime now() const override { return inner.now(); }
    WallTime wall_now() const override { return inner.wall_now(); }
    void sleep_for(std::chrono::nanoseconds d) const override {
        // The wait comes first and the hook after it, so the network is changed before the next
        // attempt starts.
        inner.sleep_for(d);
        if (on_sleep) on_sleep(++sleeps);
    }
    platform::ManualClock inner;
    std::function<void(int)> on_sleep;
    // Changed inside sleep_for, which is const in the interface. Waits are counted only while a
    // hook is set.
    mutable int sleeps = 0;
};

TEST_F(ExchangeTest, ServerErrorThenNetworkFailureThenServerError) {
    svc.reply("POST", "/oauth/token", FakeReply{503, ""});
    auto stepping = std::make_shared<SteppingClock>();
    auto unreachable = svc.network();
    // A copy of the fake network in which the service's name leads to a local port where no
    // service answers.
    unreachable.hosts["vantle.test"] = "127.0.0.1:1";
    // After the first wait the service becomes unreachable, after the second it is back. The
    // attempts thus see a 503, a failed connection and a 503.
    stepping->on_sleep = [&](int n) { test_hook_testing::set(n == 1 ? unreachable : svc.network()); };
    // Replaces the fixture's record, which exchange() uses, so that the waits go through the
    // stepping clock.
    auth = std::make_shared<AuthShared>(storage(), stepping);
    const auto start = stepping->now();
    exchange();
    // The last attempt decides the message; the network failure in between leaves no trace.
    EXPECT_EQ(message(), "token exchange failed (503 Service Unavailable)");
    // The second attempt never reached the service, so it saw two requests out of three attempts.
    EXPECT_EQ(svc.requests_to("POST", "/oauth/token").size(), 2u);
    EXPECT_EQ(stepping->sleeps, 2);
    EXPECT_EQ(stepping->now() - start, 3s);
}

TEST_F(ExchangeTest, NetworkFailuresAreTriedThreeTimes) {
    auto network = svc.network();
    network.hosts["vantle.test"] = "127.0.0.1:1";
    test_hook_testing::set(network);
    const auto start = clock->now();
    exchange();
    // Without a status the message has the form "token exchange: " and a reason that depends on
    // the system, so only the start is compared.
    EXPECT_EQ(message().rfind("token exchange: ", 0), 0u) << message();
    EXPECT_EQ(clock->now() - start, 3s);
}

TEST_F(ExchangeTest, RefusalsEndAtOnce) {
    const std::string description(300, 'd');
    // The two answers are used up in order, one per exchange. If the first refusal were retried,
    // it would swallow the second answer and both counts below would be off.
    svc.script("POST", "/oauth/token",
               {FakeReply{400, R"({"error":"invalid_grant","error_description":")" + description + "\"}"},
                FakeReply{200, R"({"access_token":"a"})"}});
    exchange();
    // The description of 300 characters is cut to 240, so a long answer cannot flood the message.
    EXPECT_EQ(message(), "token exchange failed (400 Bad Request): error=invalid_grant error_description=" +
                             std::string(240, 'd'));
    EXPECT_EQ(svc.requests_to("POST", "/oauth/token").size(), 1u);
    exchange();
    // A 200 without a refresh token is a failure as well and is not retried. The column is that of
    // the closing brace, the twentieth character.
    EXPECT_EQ(message(), "parse token response: missing field `refresh_token` at line 1 column 20");
    EXPECT_EQ(svc.requests_to("POST", "/oauth/token").size(), 2u);
    EXPECT_FALSE(auth_tokens_present(*auth));
}

TEST_F(ExchangeTest, UserFetchAndStorageFailures) {
    svc.serve_token_grant();
    // The token grant succeeds, and only the fetch of the user is refused.
    svc.reply("GET", "/api/me", FakeReply{401, ""});
    exchange();
    EXPECT_EQ(message(), "/api/me (401 Unauthorized): ");

    svc.reply("GET", "/api/me", FakeReply{200, R"({"user":{"id":5,"name":"A"}})"});
    // Now both requests succeed and the storing is refused. The tokens must not stay in memory
    // either, or the application would be signed in with nothing saved.
    auth = std::make_shared<AuthShared>(storage(true), clock);
    exchange();
    EXPECT_EQ(message(), "A test recorder does not sign in.");
    EXPECT_FALSE(auth_tokens_present(*auth));
    EXPECT_FALSE(std::filesystem::exists(session_file()));
    EXPECT_TRUE(secrets->items.empty());
}

TEST_F(ExchangeTest, SuccessStoresAndShowsTheUser) {
    svc.serve_token_grant();
    svc.reply("GET", "/api/me", FakeReply{200, R"({"user":{"id":5,"name":"A"}})"});
    exchange();
    const auto state = auth_state_snapshot(*auth);
    ASSERT_EQ(state.kind, AuthState::Kind::authenticated);
    EXPECT_EQ(state.user->id, 5u);
    // Read under the lock like elsewhere; the snapshot above was taken before, since it is a
    // separate call on the same record.
    std::lock_guard<std::mutex> lk(auth->mu);
    ASSERT_TRUE(auth->tokens);
    EXPECT_EQ(auth->tokens->access_token, "access-1");
    EXPECT_EQ(auth->tokens->scope, DEFAULT_SCOPE);
    // An exact comparison works because the manual clock stands still between the exchange and
    // this line.
    EXPECT_EQ(auth->tokens->expires_at, auth_unix_now(*auth) + 3600);
}

}  // namespace
}  // namespace vantle::web
