/*
 * Covers URL parsing in two stages: parse_url_head yields scheme, credentials, host and port,
 * while parse_url also gives path and query, or a reason for refusal. The expected values follow
 * the split between special schemes such as http, which get normalised hosts and a default path,
 * and others such as vantle, which do not. form_pairs then decodes a query into ordered name and
 * value pairs.
 */
#include "util/url_head.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace vantle {
namespace {

TEST(UrlHead, Parts) {
    auto u = parse_url_head("HTTP://user:pw@Example.COM:8080/x");
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, "http");
    EXPECT_TRUE(u->special);
    EXPECT_EQ(u->username, "user");
    EXPECT_EQ(u->password, "pw");
    EXPECT_EQ(u->host, std::optional<std::string>("example.com"));
    EXPECT_EQ(u->port, std::optional<std::uint16_t>(8080));

    // A scheme's default port is no port.
    auto d = parse_url_head("https://example.com:443");
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->port.has_value());

    // The first colon ends the username, so the password keeps the second one. The host of a
    // non-special scheme keeps its case, and leading zeros in the port are dropped.
    auto v = parse_url_head("vantle://a:b:c@Host:00080");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->special);
    EXPECT_EQ(v->username, "a");
    EXPECT_EQ(v->password, "b:c");
    EXPECT_EQ(v->host, std::optional<std::string>("Host"));
    EXPECT_EQ(v->port, std::optional<std::uint16_t>(80));

    // For file URLs, localhost becomes an empty host, which is still a host and not an absent one.
    auto f = parse_url_head("file://localhost/etc");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->host, std::optional<std::string>(""));
}

TEST(UrlHead, Ipv6Serialisation) {
    const std::pair<const char*, const char*> cases[] = {
        {"vantle://[::]", "[::]"},
        {"vantle://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        {"vantle://[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
        {"vantle://[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]"},
        {"vantle://[1:0:3:4:5:6:7:8]", "[1:0:3:4:5:6:7:8]"},
        {"vantle://[ABCD::1.2.3.4]:5", "[abcd::102:304]"},
    };
    for (const auto& [url, host] : cases) {
        auto u = parse_url_head(url);
        ASSERT_TRUE(u.has_value()) << url;
        EXPECT_EQ(u->host, std::optional<std::string>(host)) << url;
    }
    for (const char* bad : {"vantle://[1::2::3]", "vantle://[1:2:3:4:5:6:7:8:9]",
                            "vantle://[::1.2.3]", "vantle://[::01.2.3.4]", "vantle://[:1]",
                            "vantle://[12345::]", "vantle://[1:]"})
        EXPECT_FALSE(parse_url_head(bad).has_value()) << bad;
}

}  // namespace
}  // namespace vantle

namespace vantle {
namespace {

TEST(UrlPathQuery, PathAndQuery) {
    struct Case {
        const char* url;
        const char* path;
        std::optional<std::string> query;
    };
    // A trailing "?" gives an empty query, while no "?" gives none. Dot segments are resolved even
    // when written as %2e, and a backslash acts as a slash for http. Without "//" the vantle path
    // is kept whole, with no leading slash.
    const Case cases[] = {
        {"http://127.0.0.1/callback?code=a&state=b#frag", "/callback", "code=a&state=b"},
        {"http://127.0.0.1", "/", std::nullopt},
        {"http://127.0.0.1/a/../callback?", "/callback", ""},
        {"http://127.0.0.1/./callback/.", "/callback/", std::nullopt},
        {"http://127.0.0.1\\callback", "/callback", std::nullopt},
        {"http://127.0.0.1/%2e%2E/callback", "/callback", std::nullopt},
        {"vantle://oauth/callback?code=x", "/callback", "code=x"},
        {"vantle://oauth", "", std::nullopt},
        {"vantle:oauth/callback?x", "oauth/callback", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_url(c.url);
        ASSERT_TRUE(u.ok()) << u.error();
        EXPECT_EQ(u->path, c.path);
        EXPECT_EQ(u->query, c.query);
    }
}

TEST(UrlPathQuery, Reasons) {
    // 99999 exceeds the highest port, 65535, and 999 exceeds the 255 an IPv4 part can hold.
    const std::pair<const char*, const char*> cases[] = {
        {"", "relative URL without a base"},
        {"/callback", "relative URL without a base"},
        {"http://", "empty host"},
        {"http://a:99999/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://1.2.3.999/", "invalid IPv4 address"},
        {"http://a b/", "invalid domain character"},
    };
    for (const auto& [url, why] : cases) {
        SCOPED_TRACE(url);
        auto u = parse_url(url);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error(), why);
        // Both parsers must refuse the same input, or a caller could act on the head of a URL that
        // is invalid.
        EXPECT_FALSE(parse_url_head(url).has_value());
    }
}

TEST(UrlPathQuery, FormPairs) {
    // Seven pieces give six pairs, as the empty one between "&&" is dropped. Order and the
    // repeated "a" are kept, a broken escape stays as written, and the lone byte FF, which is not
    // valid UTF-8, becomes the replacement character.
    const auto p = form_pairs("a=1&&b=x+y%20z&a=2&c&d=%zz&e=%FF");
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"b", "x y z"}));
    EXPECT_EQ(p[2], (std::pair<std::string, std::string>{"a", "2"}));
    EXPECT_EQ(p[3], (std::pair<std::string, std::string>{"c", ""}));
    EXPECT_EQ(p[4], (std::pair<std::string, std::string>{"d", "%zz"}));
    EXPECT_EQ(p[5], (std::pair<std::string, std::string>{"e", "\uFFFD"}));
}

}  // namespace
}  // namespace vantle
