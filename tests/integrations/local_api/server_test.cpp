// The local API server in process: on a free loopback port, asked by a raw socket
// client.
#include "integrations/local_api/server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <thread>

#include "autoclip/loopback_client.h"
#include "core/settings_record.h"
#include "core/tap_sink_fixture.h"
#include "integrations/local_api/event_streams.h"

namespace vantle {
namespace {

using json::Json;
using namespace std::chrono_literals;
using testing::free_loopback_port;
using testing::loopback_exchange;

// The table test relies on the first character: it sends %61, the encoded a, followed by kToken +
// 1, so a token that starts otherwise would break that case.
constexpr const char* kToken = "abcdef0123456789abcdef0123456789";

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client that stays connected and gathers what the server writes.
struct StreamClient {
    int fd = -1;
    std::string got;
    bool ended = false;

    // A failed connection leaves fd at -1. poll() skips a negative descriptor, so a later wait()
    // doesn't fail at once but runs to its deadline.
    StreamClient(std::uint16_t port, const std::string& request) {
        fd = connect_loopback(port);
        if (fd >= 0) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    ~StreamClient() { close(); }
    // fd goes back to -1, so the destructor can run after an explicit close without closing a
    // number that may belong to another socket by then.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Reads until `pred` holds on what arrived, the server ends, or the deadline passes.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred() && !ended && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // End of stream and a read error, such as a reset, both count as the server having
            // ended the connection.
            if (n <= 0) ended = true;
            else got.append(buf, static_cast<std::size_t>(n));
        }
        // pred is asked once more because the last read may have met it just as the server ended
        // or time ran out.
        return pred();
    }
    // Searches all that has arrived since the connection opened, so text received earlier matches
    // at once, and a match consumes nothing.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit = 30s) {
        return wait([&] { return got.find(text) != std::string::npos; }, limit);
    }
    bool wait_end(std::chrono::milliseconds limit = 30s) {
        return wait([&] { return ended; }, limit);
    }
};

// "HTTP/1.1 " is 9 characters, so the code sits at 9 to 11 and a reply needs at least 12. An empty
// reply or "no connection" gives -1.
int status_of(const std::string& reply) {
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return -1;
    return std::stoi(reply.substr(9, 3));
}
std::string body_of(const std::string& reply) {
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Runs the real server against a shared state with a known token and streamer mode on. Tests
// change the settings through set() and then call start_local_api, which brings the server in line
// with them; that is also how it is stopped.
class LocalApiServerTest : public testing::TapTest {
protected:
    void SetUp() override {
        TapTest::SetUp();
        std::signal(SIGPIPE, SIG_IGN);
        local_api::register_event_taps();
        Settings s = settings_default();
        s.local_api_enabled = true;
        s.streamer_mode_enabled = true;
        s.local_api_token = kToken;
        // The status test expects this 45 in its exact reply, with a Content-Length that counts
        // its two digits.
        s.buffer_seconds = 45;
        state = std::make_shared<SharedState>(s);
        start_on_free_port();
    }
    void TearDown() override {
        set([](Settings& s) { s.local_api_enabled = false; });
        // The server is process-wide, so without this stop it would go on into the next test with
        // this test's state.
        local_api::start_local_api(sink, state);
        close_event_streams();
        TapTest::TearDown();
    }
    void set(const std::function<void(Settings&)>& change) {
        auto g = lock_or_recover(*state);
        change(g->settings);
    }
    // Another run may take the port between the look and the bind: try a few.
    void start_on_free_port() {
        for (int i = 0; i < 5; ++i) {
            port = free_loopback_port();
            set([&](Settings& s) { s.local_api_port = port; });
            local_api::start_local_api(sink, state);
            // local_api_port() holds a port only while the server listens, so this comparison
            // tells a bind that worked from one that lost its port.
            if (local_api::local_api_port() == port) return;
        }
        FAIL() << "no port";
    }
    // Copied under sink->mu, so a test can index and compare the list while other threads go on
    // emitting.
    std::vector<Json> states() {
        std::vector<Json> out;
        std::lock_guard<std::mutex> lk(sink->mu);
        for (auto& [name, payload] : sink->events)
            if (name == "local-api-state") out.push_back(payload);
        return out;
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // extra holds whole header lines, each with its own line break; the last break added here is
    // the blank line that ends the head.
    std::string get(const std::string& target, const std::string& extra = "") {
        return loopback_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + host() + "\r\n" + extra + "\r\n");
    }

    StateHandle state;
    std::uint16_t port = 0;
};

TEST_F(LocalApiServerTest, GuardsAndRoutesAnswerEachRequestAsTheTableSays) {
    const std::string p = std::to_string(port);
    const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string q = std::string("token=") + kToken;
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;
    };
    // headers must end with its own line break, since the one added here is the blank line that
    // closes the head. A body goes after the result, as the +2 case does with {}.
    auto req = [](const std::string& line, const std::string& headers) { return line + "\r\n" + headers + "\r\n"; };
    const std::string h = "Host: 127.0.0.1:" + p + "\r\n";
    // Some rows fix the order of the checks. An unknown path gives 401 without a token and 404
    // with one, so the token comes before routing. A wrong bearer is final even with a right query
    // token, while another scheme falls back to the query. The length +2 is accepted and the
    // request reaches the 409 of an idle recorder, whereas 1e3 gives 400. 4097 is refused on the
    // declared length, as no body is sent. The X header's value alone is one byte over 16 KiB.
    const std::vector<Case> cases = {
        {"bearer token", req("GET /v1/status HTTP/1.1", h + bearer), 200, ""},
        {"lower-case bearer", req("GET /v1/status HTTP/1.1", h + "Authorization: bearer " + kToken + "\r\n"), 200, ""},
        {"host in capitals", req("GET /v1/status HTTP/1.1", "Host: LOCALHOST:" + p + "\r\n" + bearer), 200, ""},
        {"host without port", req("GET /v1/status HTTP/1.1", "Host: localhost\r\n" + bearer), 403, R"({"error":"wrong host"})"},
        {"no host", req("GET /v1/status HTTP/1.1", bearer), 403, R"({"error":"wrong host"})"},
        {"other port", req("GET /v1/status HTTP/1.1", "Host: 127.0.0.1:1\r\n" + bearer), 403, R"({"error":"wrong host"})"},
        {"foreign name", req("GET /v1/status HTTP/1.1", "Host: evil.test:" + p + "\r\n" + bearer), 403, R"({"error":"wrong host"})"},
        {"origin null", req("GET /v1/status HTTP/1.1", h + "Origin: null\r\n" + bearer), 403, R"({"error":"foreign origin"})"},
        {"https origin", req("GET /v1/status HTTP/1.1", h + "Origin: https://127.0.0.1:" + p + "\r\n" + bearer), 403,
         R"({"error":"foreign origin"})"},
        {"own origin", req("GET /v1/status HTTP/1.1", h + "Origin: http://localhost:" + p + "\r\n" + bearer), 200, ""},
        {"no token", req("GET /v1/status HTTP/1.1", h), 401, R"({"error":"missing or wrong token"})"},
        {"two spaces", req("GET /v1/status HTTP/1.1", h + "Authorization: Bearer  " + kToken + "\r\n"), 401,
         R"({"error":"missing or wrong token"})"},
        {"wrong bearer beats a right query", req("GET /v1/status?" + q + " HTTP/1.1", h + "Authorization: Bearer nope\r\n"),
         401, R"({"error":"missing or wrong token"})"},
        {"other scheme falls back to the query", req("GET /v1/status?" + q + " HTTP/1.1", h + "Authorization: Basic eA==\r\n"),
         200, ""},
        {"other scheme and no query", req("GET /v1/status HTTP/1.1", h + "Authorization: Basic eA==\r\n"), 401,
         R"({"error":"missing or wrong token"})"},
        {"query token percent-encoded", req(std::string("GET /v1/status?token=%61") + (kToken + 1) + " HTTP/1.1", h), 200, ""},
        {"first token counts", req("GET /v1/status?token=nope&" + q + " HTTP/1.1", h), 401,
         R"({"error":"missing or wrong token"})"},
        {"second token ignored", req("GET /v1/status?" + q + "&token=nope HTTP/1.1", h), 200, ""},
        {"token without equals skipped", req("GET /v1/status?token&" + q + " HTTP/1.1", h), 200, ""},
        {"token without equals only", req("GET /v1/status?token HTTP/1.1", h), 401, R"({"error":"missing or wrong token"})"},
        {"shorter token", req(std::string("GET /v1/status?token=") + std::string(kToken).substr(1) + " HTTP/1.1", h), 401,
         R"({"error":"missing or wrong token"})"},
        {"unknown path with token", req("GET /v2/x HTTP/1.1", h + bearer), 404, R"({"error":"not found"})"},
        {"unknown path without token", req("GET /v2/x HTTP/1.1", h), 401, R"({"error":"missing or wrong token"})"},
        {"delete status", req("DELETE /v1/status HTTP/1.1", h + bearer), 405, R"({"error":"method not allowed"})"},
        {"lower-case get", req("get /v1/status HTTP/1.1", h + bearer), 405, R"({"error":"method not allowed"})"},
        {"get save", req("GET /v1/save HTTP/1.1", h + bearer), 405, R"({"error":"method not allowed"})"},
        {"save while idle", req("POST /v1/save HTTP/1.1", h + bearer + "Content-Length: +2\r\n") + "{}", 409,
         R"({"error":"not recording"})"},
        {"marker without the streamer engine", req("POST /v1/marker HTTP/1.1", h + bearer), 409,
         R"({"error":"Streamer mode is off."})"},
        {"length 1e3", req("POST /v1/save HTTP/1.1", h + bearer + "Content-Length: 1e3\r\n"), 400, R"({"error":"bad length"})"},
        {"length 4097", req("POST /v1/save HTTP/1.1", h + bearer + "Content-Length: 4097\r\n"), 413,
         R"({"error":"body too large"})"},
        {"head too large", "GET /v1/status HTTP/1.1\r\nX: " + std::string(16385, 'a'), 431,
         R"({"error":"headers too large"})"},
        {"overlay without token", req("GET /overlay HTTP/1.1", h), 401, R"({"error":"missing or wrong token"})"},
    };
    for (const auto& c : cases) {
        const std::string reply = loopback_exchange(port, c.request);
        EXPECT_EQ(status_of(reply), c.status) << c.what << "\n" << reply;
        // An empty body in the table means that only the status is checked.
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(reply), c.body) << c.what;
        }
        if (c.status != 200) {
            EXPECT_NE(reply.find("Content-Type: application/json\r\n"), std::string::npos) << c.what;
        }
    }
}

TEST_F(LocalApiServerTest, StatusAndOverlayAnswerWithTheirBodies) {
    const std::string reply = get("/v1/status", std::string("Authorization: Bearer ") + kToken + "\r\n");
    // The whole reply is compared, header order included. 70 is the byte length of the JSON with
    // the two-digit 45; a value of 100 would make it 71.
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 70\r\n"
                     "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
                     R"({"buffer_seconds":45,"game":null,"status":"idle","streamer_mode":true})");
    const std::string page = get(std::string("/overlay?token=") + kToken);
    EXPECT_EQ(status_of(page), 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
    for (const char* part : {"<title>Vantle overlay</title>", "id=\"toast\"", "id=\"t\"", "id=\"s\"",
                             "/v1/events?token=", "encodeURIComponent", "textContent", "A moment was clipped"})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    // The page has to place event text through textContent, so that a text with markup in it shows
    // as plain characters.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

TEST(LocalApiSaveBody, SecondsAreClampedAndAnythingElseMeansTheDefault) {
    // Whole numbers from 0 up are brought into 1 to 3600, so 0 gives 1 and 99999 gives 3600. A
    // negative number is not raised to 1: like a fraction, a string or an array, it gives no
    // value.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {R"({"seconds":30})", 30u},   {R"({"seconds":0})", 1u},    {R"({"seconds":99999})", 3600u},
        {"", std::nullopt},           {"nope", std::nullopt},      {R"({"seconds":-1})", std::nullopt},
        {R"({"seconds":1.5})", std::nullopt}, {R"({"seconds":"30"})", std::nullopt}, {"[30]", std::nullopt},
        {R"({"other":30})", std::nullopt},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(local_api::save_request_seconds(body), want) << body;
}

TEST_F(LocalApiServerTest, SettingsStartMoveAndStopTheServer) {
    ASSERT_EQ(states(), (std::vector<Json>{Json{{"port", port}, {"state", "on"}}}));
    // Nothing changed: no event.
    local_api::start_local_api(sink, state);
    EXPECT_EQ(states().size(), 1u);
    // A new port: "on" again, no "off".
    const std::uint16_t first = port;
    start_on_free_port();
    // With the same port again nothing would have changed, and no second event would come.
    ASSERT_NE(port, first);
    auto seen = states();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], (Json{{"port", port}, {"state", "on"}}));
    EXPECT_EQ(loopback_exchange(first, "GET / HTTP/1.1\r\n\r\n"), "no connection");
    // Streamer mode off: nothing listens.
    set([](Settings& s) { s.streamer_mode_enabled = false; });
    local_api::start_local_api(sink, state);
    EXPECT_EQ(states().back(), (Json{{"state", "off"}}));
    EXPECT_EQ(loopback_exchange(port, "GET / HTTP/1.1\r\n\r\n"), "no connection");
    // A taken port fails with the reason and leaves nothing running.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, so the system picks a free port. getsockname then tells which one, and it
    // stays taken until the socket is closed at the end.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t busy = ntohs(a.sin_port);
    set([&](Settings& s) {
        s.streamer_mode_enabled = true;
        s.local_api_port = busy;
    });
    local_api::start_local_api(sink, state);
    const Json failed = states().back();
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["port"], busy);
    EXPECT_EQ(failed["message"].get<std::string>().rfind("Port " + std::to_string(busy) + " is not available: ", 0), 0u)
        << failed;
    EXPECT_FALSE(local_api::local_api_port());
    ::close(taken);
}

TEST_F(LocalApiServerTest, EventStreamsCarryThePassedEventsUntilTheServerStops) {
    // A browser's EventSource can't set an Authorization header, so the overlay page passes the
    // token in the query; the streams here do the same.
    const std::string request =
        "GET /v1/events?token=" + std::string(kToken) + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n";
    std::vector<std::unique_ptr<StreamClient>> streams;
    for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
        streams.push_back(std::make_unique<StreamClient>(port, request));
        // Waiting for the first bytes makes sure this stream is open before the next one asks;
        // otherwise the refusal below could hit the wrong client.
        ASSERT_TRUE(streams.back()->wait_for(": ready\n\n")) << streams.back()->got;
    }
    // A line that starts with a colon is a comment in an event stream, so event sources skip it;
    // here it shows that the stream is open.
    EXPECT_EQ(streams[0]->got,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: ready\n\n");
    // A ninth is refused.
    const std::string ninth = loopback_exchange(port, request);
    EXPECT_EQ(status_of(ninth), 429);
    EXPECT_EQ(body_of(ninth), R"({"error":"too many event streams"})");

    (void)sink->emit("settings-changed", Json{{"a", 1}});
    (void)sink->emit("clip-saved", "/clips/a.mp4");
    (void)sink->emit("moment-saved", Json{{"reasons", {"You marked this moment"}}});
    // Each payload is written as JSON on its data line, so a plain string keeps its quotes.
    // settings-changed was emitted first, so once this tail has come, its absence is no matter of
    // waiting longer.
    const std::string tail = "event: clip-saved\ndata: \"/clips/a.mp4\"\n\n"
                             "event: moment-saved\ndata: {\"reasons\":[\"You marked this moment\"]}\n\n";
    for (auto& s : streams) {
        ASSERT_TRUE(s->wait_for(tail)) << s->got;
        EXPECT_EQ(s->got.find("settings-changed"), std::string::npos);
    }

    // One client leaves: its stream ends at a write that fails, and its entry goes at
    // the publish after that; then a new stream fits.
    streams[0]->close();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // One emit may not be enough: a write to a socket the peer has closed can still succeed, so
    // events go on until the entry is dropped.
    while (event_stream_count() == kMaxEventStreams && std::chrono::steady_clock::now() < deadline) {
        (void)sink->emit("game-stopped", nullptr);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_LT(event_stream_count(), kMaxEventStreams);
    ASSERT_TRUE(streams[1]->wait_for("event: game-stopped\ndata: null\n\n"));
    StreamClient again(port, request);
    ASSERT_TRUE(again.wait_for(": ready\n\n")) << again.got;

    // The API switched off ends every stream.
    set([](Settings& s) { s.local_api_enabled = false; });
    local_api::start_local_api(sink, state);
    EXPECT_EQ(states().back(), (Json{{"state", "off"}}));
    // Starts at 1 because streams[0] was closed above; its fd is -1, and wait_end() would only run
    // into its limit.
    for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->wait_end()) << i;
    EXPECT_TRUE(again.wait_end());
    EXPECT_EQ(event_stream_count(), 0u);
}

TEST_F(LocalApiServerTest, AStreamThatFallsBehindIsCutOffWhileTheEmitterGoesOn) {
    StreamClient reader(port, "GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
    StreamClient stalled(port, "GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
    // Both streams must be in before the flood, as the loop below runs while the count is exactly
    // 2.
    ASSERT_TRUE(reader.wait_for(": ready\n\n"));
    ASSERT_TRUE(stalled.wait_for(": ready\n\n"));
    // The stalled client reads no more: its socket buffers fill, its writer blocks, its
    // queue fills, and the hub lets it go. The reader keeps up and stays.
    bool reader_saw_last = false;
    // The reader needs its own thread or it would fall behind too. Until join() only that thread
    // touches reader.got and reader_saw_last, so neither needs a lock.
    std::thread drain([&] { reader_saw_last = reader.wait_for("data: \"/clips/last.mp4\"\n\n", 120s); });
    const std::string big(16 * 1024, 'x');
    int sent = 0;
    // The cap of 20000 events of 16 KiB is about 312 MiB, so a hub that keeps the stalled stream
    // ends in a failed check and not in an endless loop.
    for (; sent < 20000 && event_stream_count() == 2; ++sent) {
        (void)sink->emit("clip-save-failed", big);
        if (sent % 16 == 15) std::this_thread::sleep_for(1ms);  // lets the reader keep up
    }
    // This must not be an ASSERT: returning before join() would destroy a joinable thread, which
    // ends the process.
    EXPECT_EQ(event_stream_count(), 1u) << sent;
    (void)sink->emit("clip-saved", "/clips/last.mp4");
    drain.join();
    EXPECT_TRUE(reader_saw_last);
    EXPECT_EQ(event_stream_count(), 1u);
}

// The keep-alive's 15 s are made one for the test: what counts is that an idle stream
// gets one, not the wait.
TEST_F(LocalApiServerTest, AnIdleStreamGetsAKeepAlive) {
    event_streams_testing::set_keep_alive(1s);
    // The interval outlasts the test, so a destructor puts it back, which also runs when an ASSERT
    // leaves the test early.
    struct Reset {
        ~Reset() { event_streams_testing::reset_keep_alive(); }
    } reset;
    StreamClient s(port, "GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n");
    ASSERT_TRUE(s.wait_for(": ready\n\n"));
    // The keep-alive must follow the ready line directly, so this also shows that nothing else was
    // written to the idle stream before it.
    ASSERT_TRUE(s.wait_for(": ready\n\n: keepalive\n\n", 40s)) << s.got;
}

TEST_F(LocalApiServerTest, ASeventeenthConnectionIsClosedUnanswered) {
    const std::string events =
        "GET /v1/events HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
    std::vector<std::unique_ptr<StreamClient>> held;
    for (std::size_t i = 0; i < kMaxEventStreams; ++i) {
        held.push_back(std::make_unique<StreamClient>(port, events));
        ASSERT_TRUE(held.back()->wait_for(": ready\n\n"));
    }
    // Eight more that have not finished their request.
    for (int i = 0; i < 8; ++i) held.push_back(std::make_unique<StreamClient>(port, "GET /v1/status HTTP/1.1\r\n"));
    // Connecting can return before the server has taken the connection, so the test waits until 8
    // streams and 8 unfinished requests are counted.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (local_api::local_api_connections_in_flight() < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(local_api::local_api_connections_in_flight(), 16);
    // The request has no token, so a served one would get a 401. The empty reply shows that the
    // connection was closed before its request was handled.
    EXPECT_EQ(loopback_exchange(port, "GET /v1/status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", false), "");
}

// The whole-request limit is made 3 s for the test (10 s in use): still above the trickle's
// one line a second, and below the 40 s the trickle would go on for.
TEST_F(LocalApiServerTest, ATricklingRequestTimesOutAsAWhole) {
    local_api::testing_hooks::set_request_limit(3s);
    struct Reset {
        ~Reset() { local_api::testing_hooks::reset_request_limit(); }
    } reset;
    StreamClient slow(port, "GET /v1/status HTTP/1.1\r\n");
    // One header line every second: each read is quick, the request never completes.
    std::atomic<bool> done{false};
    // The thread shares only slow.fd and done with the main thread. wait_end() reads fd but
    // doesn't change it.
    std::thread trickle([&] {
        for (int i = 0; i < 40 && !done; ++i) {
            (void)::send(slow.fd, "X: y\r\n", 6, MSG_NOSIGNAL);
            std::this_thread::sleep_for(1s);
        }
    });
    const bool answered = slow.wait_end(40s);
    // Set before join(), so the thread stops after its current one-second sleep and not after all
    // 40 lines. The ASSERT waits until the thread is joined.
    done = true;
    trickle.join();
    ASSERT_TRUE(answered);
    // A limit on single reads would not fire here, as a line arrives each second; the 408 has to
    // come from the 3 s on the whole request.
    EXPECT_EQ(status_of(slow.got), 408);
    EXPECT_EQ(body_of(slow.got), R"({"error":"timed out"})");
}

}  // namespace
}  // namespace vantle
