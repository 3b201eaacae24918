// The loopback HTTP request reader and response writer, over a socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "util/loopback_http.h"

namespace vantle {
namespace {

// A connected socket pair: tests write on the client end and hand the server end to the code under
// test.
struct HttpPair {
    int client = -1, server = -1;
    HttpPair() {
        int fds[2];
        // EXPECT and not ASSERT, which returns from the function and does not compile in a
        // constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        client = fds[0];
        server = fds[1];
    }
    ~HttpPair() {
        if (client >= 0) ::close(client);
        ::close(server);
    }
    // http_read_of sends everything before it starts to read, so the bytes must fit in the socket
    // buffer or the write would block.
    void send(std::string_view bytes) { ASSERT_EQ(::write(client, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
    // Ends just the sending direction: the reader gets the bytes already sent, then end of input.
    // Without it a cut-off request would leave the reader waiting.
    void hang_up() {
        ::shutdown(client, SHUT_WR);
    }
};

std::variant<LoopbackRequest, HttpReadError> http_read_of(std::string_view bytes, std::size_t limit = 4096) {
    HttpPair p;
    p.send(bytes);
    p.hang_up();
    return read_http_request(p.server, limit);
}

std::string http_error_of(std::string_view bytes, std::size_t limit = 4096) {
    auto r = http_read_of(bytes, limit);
    if (auto* e = std::get_if<HttpReadError>(&r)) return std::to_string(e->status) + " " + e->message;
    return "ok";
}

TEST(LoopbackHttp, ReadsARequestSplitIntoSmallPieces) {
    HttpPair p;
    const std::string req = "POST /v1/status?token=abc HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: +5\r\n"
                            "CONTENT-LENGTH: 9\r\nX-Blank:   spaced  \r\n\r\nhello, and more";
    // One byte per write spreads the head and the body over many reads. The client does not hang
    // up, so the reader must stop at the length of 5, not at end of input.
    std::thread writer([&] {
        for (char c : req) {
            p.send(std::string_view(&c, 1));
            std::this_thread::yield();
        }
    });
    auto r = read_http_request(p.server, 4096);
    // Joined before the ASSERT, which may return early: destroying a thread that is still joinable
    // ends the program.
    writer.join();
    ASSERT_TRUE(std::holds_alternative<LoopbackRequest>(r)) << std::get<HttpReadError>(r).message;
    const auto& h = std::get<LoopbackRequest>(r);
    EXPECT_EQ(h.method, "POST");
    EXPECT_EQ(h.path, "/v1/status");
    EXPECT_EQ(h.query, "token=abc");
    EXPECT_EQ(h.body, "hello");  // the first Content-Length counts; the rest is cut
    EXPECT_EQ(h.header("x-blank"), "spaced");
    // Both Content-Length lines stay in the list, beside Host and X-Blank.
    EXPECT_EQ(h.headers.size(), 4u);
}

TEST(LoopbackHttp, RefusesWhatItCannotRead) {
    struct Case {
        std::string bytes;
        std::string want;
    };
    // The body limit is the default 4096, so a length of 4097 is refused from the head alone, with
    // no body sent.
    const std::vector<Case> cases = {
        {"GET  / HTTP/1.1\r\n\r\n", "400 bad request"},
        {"GET / HTTP/1.1 extra\r\n\r\n", "400 bad request"},
        {"GET x HTTP/1.1\r\n\r\n", "400 bad request"},
        {"GET / HTTP/2\r\n\r\n", "400 bad request"},
        {"\r\n\r\n", "400 bad request"},
        {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "400 bad header"},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "400 bad length"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 bad length"},
        {"POST / HTTP/1.1\r\nContent-Length: 1e3\r\n\r\n", "400 bad length"},
        {"POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", "413 body too large"},
        {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "400 connection closed"},
        {"GET / HTTP/1.1\r\n", "400 connection closed"},
        {"GET / HTTP/1.1\r\n" + std::string(16400, 'a'), "431 headers too large"},
        {std::string("GET / HTTP/1.1\r\nX: \xff\r\n\r\n"), "400 bad request"},
        {"GET / HTTP/1.0\r\n\r\n", "ok"},
        {"POST / HTTP/1.1\r\nContent-Length: 12 \r\n\r\n123456789012", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(http_error_of(c.bytes), c.want) << c.bytes.substr(0, 60);
    // Exactly the limit without the blank line still waits for more.
    std::string at_limit = "GET / HTTP/1.1\r\nX: " + std::string(kHttpHeadLimit - 19, 'a');
    // The request line with its line end takes 16 bytes and the header name, colon and space 3,
    // hence the 19.
    ASSERT_EQ(at_limit.size(), kHttpHeadLimit);
    EXPECT_EQ(http_error_of(at_limit), "400 connection closed");
    // Without a length a POST has no body.
    auto r = http_read_of("POST / HTTP/1.1\r\n\r\nignored");
    EXPECT_EQ(std::get<LoopbackRequest>(r).body, "");
}

TEST(LoopbackHttp, WritesTheFixedHead) {
    HttpPair p;
    write_http_response(p.server, 402, "text/plain", "nope");
    ::shutdown(p.server, SHUT_WR);
    std::string got(256, '\0');
    std::size_t n = 0;
    // Reads until end of input, which the shutdown above provides. The response is 148 bytes, so
    // the buffer has room; a full one would also end the loop, as a read of 0 bytes returns 0.
    for (ssize_t k; (k = ::read(p.client, got.data() + n, got.size() - n)) > 0;) n += static_cast<std::size_t>(k);
    got.resize(n);
    // 402 gets the general word Error, while 431 has a phrase of its own.
    EXPECT_EQ(got, "HTTP/1.1 402 Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nCache-Control: no-store\r\n"
                   "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nnope");
    EXPECT_EQ(http_reason_phrase(431), "Request Header Fields Too Large");
}

}  // namespace
}  // namespace vantle
