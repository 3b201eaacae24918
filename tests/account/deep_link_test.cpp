#include "account/deep_link.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantle {
namespace {

constexpr const char* kOauth = "";  // marks a case that must route to the sign-in callback

struct Case {
    std::string url;
    std::string error;  // empty: routed to oauth
};

TEST(DeepLink, Outcomes) {
    const Case cases[] = {
        // The sign-in callback, in the forms the standard allows.
        {"vantle://oauth/callback?code=abc&state=x#frag", kOauth},
        {"vantle://oauth", kOauth},
        {"VANTLE://oauth/callback", kOauth},           // the scheme is lower-cased
        {"  vantle://oauth/cb\x01 ", kOauth},            // outer controls and spaces go
        {"vant\tle://oa\nuth/cb", kOauth},              // tabs and newlines anywhere go
        {"vantle://oauth:/cb", kOauth},                 // an empty port is no port
        {"vantle://:@oauth", kOauth},                   // empty user name and password
        {"vantle://oauth/cb?x=a@b:1", kOauth},          // '@' and ':' after the host
        {"vantle://oauth?u@h:99999", kOauth},
        {"vantle://oauth#@x", kOauth},
        {"vantle://oauth/%zz path\\x", kOauth},         // the path is not examined
        // Not parseable at all.
        {"", "malformed deep link"},
        {"   ", "malformed deep link"},
        {"oauth", "malformed deep link"},
        {"//oauth", "malformed deep link"},
        {"1vantle://oauth", "malformed deep link"},
        {"van tle://oauth", "malformed deep link"},
        {"vantle://oauth:99999", "malformed deep link"},
        {"vantle://oauth:65536", "malformed deep link"},
        {"vantle://oauth:12x", "malformed deep link"},
        {"vantle://oauth:1:2", "malformed deep link"},
        {"vantle://:80", "malformed deep link"},        // a port without a host
        {"vantle://u@", "malformed deep link"},         // credentials without a host
        {"vantle://u@/cb", "malformed deep link"},
        {"vantle://oa uth", "malformed deep link"},     // forbidden host code points
        {"vantle://oa<uth", "malformed deep link"},
        {"vantle://oa^uth", "malformed deep link"},
        {"vantle://oa|uth", "malformed deep link"},
        {"vantle://a[b]", "malformed deep link"},
        {"vantle://[::1", "malformed deep link"},
        {"vantle://[1:2:3]", "malformed deep link"},
        {"vantle://oa\\uth", "malformed deep link"},    // '\' is no separator here
        {"http://", "malformed deep link"},             // special schemes need a host
        {"https://:443", "malformed deep link"},
        {"http://a%20b", "malformed deep link"},        // decoded before the check
        {"http://1.2.3.256", "malformed deep link"},
        {"http://0x1g.0x", "malformed deep link"},
        {"http://%ff", "malformed deep link"},          // not UTF-8 once decoded
        {"file://a b/x", "malformed deep link"},
        // Another scheme, whatever its host.
        {"http://oauth", "not a vantle:// URL"},
        {"https://oauth/callback?code=1", "not a vantle:// URL"},
        {"http:oauth", "not a vantle:// URL"},
        {"http:\\\\oauth", "not a vantle:// URL"},
        {"http://OAUTH:80", "not a vantle:// URL"},
        {"http://1.2.3.4", "not a vantle:// URL"},
        {"http://0x7f.1", "not a vantle:// URL"},
        {"http://[::ffff:1.2.3.4]", "not a vantle:// URL"},
        {"file:///etc/passwd", "not a vantle:// URL"},
        {"file://C:/x", "not a vantle:// URL"},
        {"vantlex://oauth", "not a vantle:// URL"},
        {"mailto:oauth@example.com", "not a vantle:// URL"},
        // Credentials or a port.
        {"vantle://u@oauth", "deep link carries userinfo or a port"},
        {"vantle://:p@oauth", "deep link carries userinfo or a port"},
        {"vantle://u:p@oauth/cb", "deep link carries userinfo or a port"},
        {"vantle://@@oauth", "deep link carries userinfo or a port"},
        {"vantle://oauth:0", "deep link carries userinfo or a port"},
        {"vantle://oauth:443/cb", "deep link carries userinfo or a port"},
        {"vantle://u@other:1", "deep link carries userinfo or a port"},
        // Hosts other than oauth, in debug form.
        {"vantle:oauth", "unknown deep-link host None"},
        {"vantle:/oauth", "unknown deep-link host None"},
        {"vantle:", "unknown deep-link host None"},
        {"vantle://other", "unknown deep-link host Some(\"other\")"},
        {"vantle://OAuth/callback", "unknown deep-link host Some(\"OAuth\")"},
        {"vantle://", "unknown deep-link host Some(\"\")"},
        {"vantle:///oauth", "unknown deep-link host Some(\"\")"},
        {"vantle://oauth%2F", "unknown deep-link host Some(\"oauth%2F\")"},
        {"vantle://o\"a", "unknown deep-link host Some(\"o\\\"a\")"},
        {"vantle://\xC3\xB6", "unknown deep-link host Some(\"%C3%B6\")"},
        {"vantle://a\x7f" "b", "unknown deep-link host Some(\"a%7Fb\")"},
        {"vantle://[0:0:0:0:0:0:0:1]", "unknown deep-link host Some(\"[::1]\")"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        auto r = deep_link(c.url, [&](std::string_view u) { seen.emplace_back(u); });
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.url << ": " << r.error();
            EXPECT_EQ(*r, json::Json({{"route", "oauth"}})) << c.url;
            // The sign-in subsystem gets the text as received, not a parsed form.
            EXPECT_EQ(seen, std::vector<std::string>{c.url}) << c.url;
        } else {
            ASSERT_FALSE(r.ok()) << c.url;
            EXPECT_EQ(r.error(), c.error) << c.url;
            EXPECT_TRUE(seen.empty()) << c.url;
        }
    }
}

TEST(DeepLink, MissingCallbackIsTolerated) {
    auto r = deep_link("vantle://oauth/cb", {});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dump(), R"({"route":"oauth"})");
}

}  // namespace
}  // namespace vantle
