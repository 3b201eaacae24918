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

    auto v = parse_url_head("vantle://a:b:c@Host:00080");
    ASSERT_TRUE(v.has_value());
    EXPECT_FALSE(v->special);
    EXPECT_EQ(v->username, "a");
    EXPECT_EQ(v->password, "b:c");
    EXPECT_EQ(v->host, std::optional<std::string>("Host"));
    EXPECT_EQ(v->port, std::optional<std::uint16_t>(80));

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
