// The local API through the real daemon: switched on by the settings, a save asked
// over HTTP produces a clip, and an event stream client sees `clip-saved` after a
// `save` command.
#include <gtest/gtest.h>

#include <poll.h>

#include "autoclip/loopback_client.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// An open event stream; gathers what arrives.
struct EventStream {
    int fd = -1;
    std::string got;
    bool ended = false;

    // A failed connect leaves `got` empty, so the first wait_for() for some text reports the
    // failure by returning false.
    EventStream(std::uint16_t port, const std::string& token) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
        // The token travels in the query string here, while the plain requests send it in the
        // header that auth() builds. The blank line ends the request, and the socket then stays
        // open for the events.
        const std::string req = "GET /v1/events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(port) + "\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    ~EventStream() { ::close(fd); }
    // Searches all that has arrived since the connection, so text received during an earlier call
    // matches at once, and text split over two reads is still found. False means either the time
    // ran out or the stream closed; only the latter sets `ended`.
    bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waits in slices of 100 ms so that the deadline is checked again even when nothing
            // arrives.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close by the daemon and a negative value is an error; both count
            // as the end.
            if (n <= 0) {
                ended = true;
                return false;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got.find(text) != std::string::npos;
    }
};

// A daemon fed 40 s of pictures with the local API switched on at a free port.
struct ApiDaemon {
    TempDir media;
    std::unique_ptr<Daemon> d;
    int id = 1;
    std::uint16_t port = 0;
    std::string token;

    // An ASSERT here leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void start() {
        const std::string& stream = h264_fixture(40);
        ASSERT_FALSE(stream.empty());
        write_file(media.path() / "feed.h264", stream);
        Daemon::Options opts;
        opts.env["VANTLE_SANDBOX_FEED"] = (media.path() / "feed.h264").string();
        opts.env["VANTLE_SANDBOX_FEED_GAME"] = "Fake Game";
        d = std::make_unique<Daemon>(opts);
        ASSERT_TRUE(d->wait_event("daemon-ready", 60s));
        // The port is picked first and sent in the same save that switches the API on, so the test
        // knows where to connect.
        port = free_loopback_port();
        const Json r = d->request(id++, "save_settings",
                                  {{"settings", {{"local_api_enabled", true}, {"streamer_mode_enabled", true},
                                                 {"local_api_port", port}}}},
                                  60s);
        ASSERT_EQ(r["ok"], true) << json::dump(r);
        auto on = d->wait_event("local-api-state");
        ASSERT_TRUE(on);
        ASSERT_EQ((*on)["payload"], (Json{{"port", port}, {"state", "on"}})) << d->stderr_text();
        // The test sets no token, so it reads back the one the daemon holds.
        token = d->request(id++, "get_settings")["data"]["local_api_token"].get<std::string>();
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(wait_buffered(*d, id, 5)["status"], "capturing");
    }
    // Both header lines are terminated but the blank line is left out, so a caller can add
    // Content-Length before ending the head.
    std::string auth() const {
        return "Host: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token + "\r\n";
    }
};

TEST(LocalApiEndToEnd, AStreamClientSeesTheClipOfASaveAndEndsWhenSwitchedOff) {
    ApiDaemon a;
    ASSERT_NO_FATAL_FAILURE(a.start());
    Daemon& d = *a.d;
    EventStream events(a.port, a.token);
    // The save must wait for this greeting, or its event could go out before the stream is
    // listening.
    ASSERT_TRUE(events.wait_for(": ready\n\n", 30s)) << events.got;
    ASSERT_EQ(d.request(a.id++, "save")["ok"], true);
    auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    // The data line must be the same JSON as the payload on the daemon's own output, closed by the
    // blank line that ends an event.
    ASSERT_TRUE(events.wait_for("event: clip-saved\ndata: " + json::dump((*saved)["payload"]) + "\n\n", 30s))
        << events.got;
    EXPECT_EQ(events.got.find("settings-changed"), std::string::npos);

    // Switched off: the stream ends and the state says so.
    ASSERT_EQ(d.request(a.id++, "save_settings", {{"settings", {{"local_api_enabled", false}}}}, 60s)["ok"], true);
    auto off = d.wait_event("local-api-state");
    ASSERT_TRUE(off);
    EXPECT_EQ((*off)["payload"], (Json{{"state", "off"}}));
    // This text is not expected, so the call reads until the stream closes or 30 s pass. Both give
    // false, which is why `ended` is checked next.
    EXPECT_FALSE(events.wait_for("never", 30s));
    EXPECT_TRUE(events.ended);
    // The port itself must refuse new connections, beyond the open stream having closed.
    EXPECT_EQ(loopback_exchange(a.port, "GET / HTTP/1.1\r\n\r\n"), "no connection");
}

TEST(LocalApiEndToEnd, ASaveAskedOverTheApiMakesAClip) {
    ApiDaemon a;
    ASSERT_NO_FATAL_FAILURE(a.start());
    Daemon& d = *a.d;
    const std::string st = loopback_exchange(a.port, "GET /v1/status HTTP/1.1\r\n" + a.auth() + "\r\n");
    EXPECT_NE(st.find(R"({"buffer_seconds":60,"game":"Fake Game","status":"capturing","streamer_mode":true})"),
              std::string::npos)
        << st;
    // The body {"seconds":30} is 14 bytes long, which Content-Length has to match.
    const std::string reply =
        loopback_exchange(a.port, "POST /v1/save HTTP/1.1\r\n" + a.auth() + "Content-Length: 14\r\n\r\n{\"seconds\":30}");
    // Searching from position 0 only makes this a prefix test. Accepted means the clip is still to
    // come, so the events are awaited below.
    ASSERT_EQ(reply.rfind("HTTP/1.1 202 Accepted\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n{\"ok\":true}"), std::string::npos);
    auto saving = d.wait_event("clip-saving", 60s);
    ASSERT_TRUE(saving);
    EXPECT_EQ((*saving)["payload"], (Json{{"seconds", 30}}));
    auto saved = d.wait_event("clip-saved", 120s);
    ASSERT_TRUE(saved) << d.stderr_text();
    EXPECT_TRUE(fs::exists((*saved)["payload"].get<std::string>()));
}

}  // namespace
}  // namespace vantle::testing
