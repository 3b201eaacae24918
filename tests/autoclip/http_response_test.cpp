// The game interfaces' response reader and port rule.
#include <gtest/gtest.h>

#include <cstdlib>

#include "autoclip/sources/http_response.h"

namespace vantle::autoclip {
namespace {

// The status may lack a reason phrase or carry a plus sign. "chunked" counts in any letter case
// and at the end of a list. In the longest case "2;ext=1" reads "ab" with the extension dropped, "
// 1 " reads "c" with its blanks trimmed, and the 0 chunk ends the body at "abc" even without a
// final blank line.
TEST(HttpResponseReader, ReadsPlainAndChunkedBodies) {
    struct Case {
        std::string in;
        std::uint16_t status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]", 200, "[]"},
        {"HTTP/1.1 404\r\n\r\n", 404, ""},
        {"HTTP/1.1 +200 OK\r\n\r\nx", 200, "x"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 200, "abcd"},
        {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n2;ext=1\r\nab\r\n 1 \r\nc\r\n0\r\n", 200, "abc"},
        // Content-Length is not used: the server closes the connection.
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nabc", 200, "abc"},
    };
    for (const auto& c : cases) {
        auto r = parse_http_response(c.in);
        // Has to be an ASSERT: the lines below read the value, which a failed result does not
        // have.
        ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
        EXPECT_EQ(r->status, c.status) << c.in;
        EXPECT_EQ(r->body, c.body) << c.in;
    }
}

// The checks go from the outside in: end of headers, text, status line, then chunks. 70000 does
// not fit the 16-bit status, and the long run of ones is more hex digits than 64 bits hold. "9"
// with three bytes after it is a cut-off chunk, whereas a whole chunk with no size line after it
// is a cut-off chunk size.
TEST(HttpResponseReader, RefusesBadInputWithItsReason) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "no end of headers"},
        {"\r\n\r", "no end of headers"},
        {"HTTP/1.1 200 OK\r\nX: y\r\n", "no end of headers"},
        {"HTTP/1.1 200 OK\r\nX: \xff\r\n\r\n", "headers are not text"},
        {"HTTP/1.1\r\n\r\n", "no status line"},
        {"HTTP/1.1  200 OK\r\n\r\n", "no status line"},
        {"HTTP/1.1 abc OK\r\n\r\n", "no status line"},
        {"HTTP/1.1 70000 OK\r\n\r\n", "no status line"},
        {"\r\n\r\n", "no status line"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n+\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\xff\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", "bad chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc", "cut-off chunk"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "cut-off chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3", "cut-off chunk size"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "cut-off chunk size"},
    };
    for (const auto& [in, want] : cases) {
        auto r = parse_http_response(in);
        ASSERT_FALSE(r.ok()) << in;
        EXPECT_EQ(r.error(), want) << in;
    }
}

TEST(HttpResponseReader, PortTextAndItsFallback) {
    // One leading plus is allowed, then digits alone, with no blanks, up to 65535. 0 is accepted
    // as a number; 70000 does not fit 16 bits.
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {"3000", 3000}, {"+3000", 3000}, {"65535", 65535}, {"0", 0},      {"70000", std::nullopt},
        {" 3000", std::nullopt}, {"3000 ", std::nullopt}, {"word", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt},     {"-1", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(parse_port_text(in), want) << "'" << in << "'";
    ::setenv("VANTLE_TEST_PORT_X", "70000", 1);
    // Text that is not a port counts as if the variable were not set: "70000" gives the fallback
    // 2999, while "+3000" wins over it.
    EXPECT_EQ(port_from_env("VANTLE_TEST_PORT_X", 2999), 2999);
    ::setenv("VANTLE_TEST_PORT_X", "+3000", 1);
    EXPECT_EQ(port_from_env("VANTLE_TEST_PORT_X", 2999), 3000);
    ::unsetenv("VANTLE_TEST_PORT_X");
    EXPECT_EQ(port_from_env("VANTLE_TEST_PORT_X", 8111), 8111);
}

}  // namespace
}  // namespace vantle::autoclip
