// The game-state listener on a real loopback port: what it answers to each kind of
// request, and when it runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "autoclip/loopback_client.h"
#include "autoclip/sources/gsi_listener.h"
#include "core/log.h"

namespace vantle::autoclip {
namespace {

using namespace std::chrono_literals;
using json::Json;

// "<status> <body>" of an answer.
std::string gsi_answer(const std::string& raw) {
    // The status sits at offsets 9 to 11, right after "HTTP/1.1 ", so text under 12 bytes cannot
    // hold one and comes back unchanged. The "no connection" checks compare the raw string
    // instead: at 13 bytes it would be cut up here.
    if (raw.size() < 12) return raw;
    const auto body_at = raw.find("\r\n\r\n");
    return raw.substr(9, 3) + " " + (body_at == std::string::npos ? "" : raw.substr(body_at + 4));
}

// Host and Content-Length are filled in to match the port and body, so a case changes just the
// part it is about. extra_headers goes in as it stands, so each header in it must bring its own
// "\r\n".
std::string gsi_post(std::uint16_t port, const std::string& body, const std::string& extra_headers = "",
                     const std::string& method = "POST") {
    return method + " / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A test changes token, game or port here and then polls with a new ctx(). The context holds
// pointers to token and game, so it must not outlive the rig. clock is declared before source
// because source is built from it.
struct GsiRig {
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<EngineChannel> channel = std::make_shared<EngineChannel>();
    GsiSource source{clock};
    std::string token = "abcdefghijklmnopqrst";  // 20 bytes
    std::optional<RunningGame> game = RunningGame{std::nullopt, 4242, Cs2};
    std::uint16_t port = testing::free_loopback_port();

    // With SIGPIPE ignored, writing to a socket whose other end has closed fails with an error
    // instead of ending the whole test process.
    GsiRig() { ::signal(SIGPIPE, SIG_IGN); }
    AutoContext ctx() {
        AutoContext c;
        c.gsi_token = &token;
        c.sink = AutoEventSink(channel);
        c.game = &game;
        c.gsi_port = port;
        c.on[Cs2] = true;
        return c;
    }
    // One call fills two slots and moves used on by two. Slot 0 is the one whose "receiving" turns
    // true after a Counter-Strike 2 payload.
    Json status(std::uint64_t now_ms = 0) {
        std::vector<SourceStatus> out;
        std::size_t used = 0;
        source.status(now_ms, out, used);
        EXPECT_EQ(used, 2u);
        return Json::array({out[0].to_json(), out[1].to_json()});
    }
    // Takes what the channel holds at this moment. An event sent by the listener may still be on
    // its way, so a test that expects one has to ask again.
    std::vector<EngineMessage> events() {
        std::vector<EngineMessage> got;
        channel->receive(got, std::chrono::steady_clock::now());
        return got;
    }
};

TEST(GsiListener, AnswersEachRequestByItsChecks) {
    GsiRig rig;
    rig.source.poll(rig.ctx());
    const Json st = rig.status();
    // The expected JSON is pieced together around the port, which is only known at run time.
    EXPECT_EQ(st[0], Json::parse(R"({"listening":true,"port":)" + std::to_string(rig.port) +
                                 R"(,"receiving":false,"local_seen":false,"error":null})"));
    EXPECT_EQ(st[1], st[0]);
    const std::uint16_t port = rig.port;
    const std::string good = R"({"provider":{"appid":730,"steamid":"7"},"auth":{"token":"abcdefghijklmnopqrst"}})";
    struct Case {
        std::string request;
        std::string want;
    };
    // The answers also fix the order of the checks: text that is not JSON gets 400 and not 401,
    // and a declared length of 300000 gets 413 with no body sent. A wrong, short or absent token
    // gets the same 401. A missing Host or one in capitals passes, while another port in it does
    // not. In the 431 case the text before the filler is 20 bytes, so 20 + 16365 = 16385, one more
    // than 16384.
    const std::vector<Case> cases = {
        {gsi_post(port, R"({"auth":{"token":"abcdefghijklmnopqrsu"}})"), "401 wrong token"},
        {gsi_post(port, R"({"auth":{"token":"abc"}})"), "401 wrong token"},
        {gsi_post(port, R"({"provider":{"appid":730}})"), "401 wrong token"},
        {gsi_post(port, good, "Origin: http://example.com\r\n"), "403 forbidden"},
        {"POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port + 1) + "\r\nContent-Length: 2\r\n\r\n{}",
         "403 forbidden"},
        {"POST / HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port) + "\r\nContent-Length: " +
             std::to_string(good.size()) + "\r\n\r\n" + good,
         "200 "},
        {"POST / HTTP/1.1\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good, "200 "},
        {gsi_post(port, good, "", "GET"), "405 post only"},
        {gsi_post(port, "just some words"), "400 not json"},
        {"POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\n", "413 body too large"},
        // One byte past the head limit, all of it read before the answer.
        {"POST / HTTP/1.1\r\nX: " + std::string(16385 - 20, 'a'), "431 headers too large"},
        {gsi_post(port, R"({"provider":{"appid":999},"auth":{"token":"abcdefghijklmnopqrst"}})"), "200 "},
    };
    // The failure message shows just the first 80 bytes, since one request is over 16 KB long.
    for (const auto& c : cases) EXPECT_EQ(gsi_answer(testing::loopback_exchange(port, c.request)), c.want) << c.request.substr(0, 80);
    // An answer of 200 does not imply an event: the accepted posts so far carry no map or player,
    // or an app id that is not handled.
    EXPECT_TRUE(rig.events().empty());
    // The whole answer of an accepted post.
    EXPECT_EQ(testing::loopback_exchange(port, gsi_post(port, good)),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");

    // A baseline and a kill: the event reaches the engine's channel.
    const std::string base = R"({"provider":{"appid":730,"steamid":"7"},"map":{"mode":"competitive","phase":"live","round":1},
        "player":{"steamid":"7","state":{"round_kills":K}},"auth":{"token":"abcdefghijklmnopqrst"}})";
    // Swaps the first capital K, the placeholder after "round_kills", for a digit. Any text put
    // into base before it must stay free of a capital K.
    auto with_kills = [&](char k) {
        std::string b = base;
        b[b.find('K')] = k;
        return b;
    };
    // The first post sets the baseline of 0 round kills. The second reports 1, and that rise is
    // the kill.
    EXPECT_EQ(gsi_answer(testing::loopback_exchange(port, gsi_post(port, with_kills('0')))), "200 ");
    EXPECT_EQ(gsi_answer(testing::loopback_exchange(port, gsi_post(port, with_kills('1')))), "200 ");
    std::vector<EngineMessage> got;
    // The answer can arrive before the event is in the channel, so this asks up to 50 times, 20 ms
    // apart, about one second in all.
    for (int i = 0; i < 50 && got.empty(); ++i) {
        got = rig.events();
        if (got.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event.label, "Kill");
    // Arrival is judged against wall-clock milliseconds, so the real system time is passed in here
    // and not the rig's manual clock.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    Json s = rig.status(static_cast<std::uint64_t>(now.count()))[0];
    EXPECT_EQ(s["receiving"], true);
    EXPECT_EQ(s["local_seen"], true);
    // Nothing waits here: the same state is asked about with a time 46 s later, by which point the
    // last payload is too old to count as receiving.
    EXPECT_EQ(rig.status(static_cast<std::uint64_t>(now.count()) + 46000)[0]["receiving"], false);

    // A client that says nothing is answered after the receive time-out.
    EXPECT_EQ(gsi_answer(testing::loopback_exchange(port, "", false)), "408 timed out");
    rig.source.stop();
    EXPECT_EQ(rig.status()[0]["listening"], false);
    // Stopping also clears the port, so the status never shows a port that is no longer served.
    EXPECT_EQ(rig.status()[0]["port"], nullptr);
}

// Each poll compares the context with what is running, and the listener starts, stays, moves or
// stops accordingly. The steps change one thing after another on the same source, so their order
// matters.
TEST(GsiListener, RunsOnlyForItsTitlesWithALongEnoughToken) {
    GsiRig rig;
    rig.token = "abcdefghijklmno";  // 15 bytes
    rig.source.poll(rig.ctx());
    Json st = rig.status()[0];
    EXPECT_EQ(st["listening"], false);
    EXPECT_EQ(st["port"], nullptr);
    // This checks the port itself, not just the status: with no listener on it the connection is
    // refused.
    EXPECT_EQ(testing::loopback_exchange(rig.port, "x"), "no connection");

    // 16 bytes is the shortest length accepted here, so from now on the token no longer holds the
    // listener back. ctx() switches on Cs2 alone, which leaves Lol and then Dota2 without a
    // listener.
    rig.token = "abcdefghijklmnop";
    rig.game = RunningGame{std::nullopt, 1, Lol};
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["listening"], false);
    rig.game = RunningGame{std::nullopt, 1, Dota2};
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["listening"], false);  // Dota 2's switch is off
    rig.game = RunningGame{std::nullopt, 1, Cs2};
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[1]["listening"], true);
    // A new port: the old listener stops, a new one starts.
    const std::uint16_t old = rig.port;
    // The old number is kept so that the test can show that port closed after the move.
    rig.port = testing::free_loopback_port();
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["port"], rig.port);
    EXPECT_EQ(testing::loopback_exchange(old, "x"), "no connection");
    // Without a running game the listener goes at the next poll, not at the moment the game ends.
    rig.game.reset();
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["listening"], false);
}

TEST(GsiListener, ATakenPortIsReportedAndTriedAgainTenSecondsLater) {
    GsiRig rig;
    const int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(rig.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port has to be held before the first poll, so that the listener's own attempt to take it
    // fails.
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    rig.source.poll(rig.ctx());
    // 98 is EADDRINUSE on Linux, so this text is tied to that platform. Both titles report it
    // because they share one listener.
    const std::string want = "Port " + std::to_string(rig.port) + " is not available: Address already in use (os error 98)";
    EXPECT_EQ(rig.status()[0]["error"], want);
    EXPECT_EQ(rig.status()[1]["error"], want);
    EXPECT_EQ(rig.status()[0]["listening"], false);
    ::close(blocker);
    // The port is free again by now, but the wait is counted from the failed attempt: after 9 s a
    // poll does nothing, and after 9 + 1 = 10 s it tries again and clears the error. The manual
    // clock spares the test the real wait.
    rig.clock->advance(9s);
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["listening"], false);
    rig.clock->advance(1s);
    rig.source.poll(rig.ctx());
    EXPECT_EQ(rig.status()[0]["listening"], true);
    EXPECT_EQ(rig.status()[0]["error"], nullptr);
}

TEST(GsiListener, OnlyLoopbackPeers) {
    auto v4 = [](const char* ip) {
        // sockaddr_storage is large enough for both families, and the family field tells the check
        // which layout to read.
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, ip, &a.sin_addr);
        return is_loopback_peer(s);
    };
    auto v6 = [](const char* ip) {
        sockaddr_storage s{};
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, ip, &a.sin6_addr);
        return is_loopback_peer(s);
    };
    EXPECT_TRUE(v4("127.0.0.1"));
    // The whole 127 block counts as loopback, not just its first address; 128 is the nearest block
    // outside it.
    EXPECT_TRUE(v4("127.9.8.7"));
    EXPECT_FALSE(v4("10.0.0.1"));
    EXPECT_FALSE(v4("128.0.0.1"));
    EXPECT_TRUE(v6("::1"));
    // An IPv4 address wrapped in IPv6 form is not loopback merely for being wrapped.
    EXPECT_FALSE(v6("::ffff:10.0.0.1"));
    EXPECT_FALSE(v6("fe80::1"));
}

}  // namespace
}  // namespace vantle::autoclip
