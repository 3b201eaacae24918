/*
 * Checks how a JSON text becomes a set of network overrides, and how the host, origin,
 * connect-target and download lookups answer with and without one. The parser is tested through
 * its return value, a parsed hook or an error text. The lookups read state installed by
 * test_hook_testing::set, so their test clears it at both ends. A separate test covers the random
 * byte source.
 */
#include "web/test_hook.h"

#include <gtest/gtest.h>

#include "util/random.h"
#include "web/fake_service.h"

namespace vantle::web {
namespace {

TEST(TestNetworkHook, NormalModeHonoursOnlyTestHostsOnLoopback) {
    const std::string ca = testing::test_certificates().ca_pem.string();
    // Storage.test is written with a capital but looked up below as storage.test, so the parser
    // must lower-case host keys. ca_file holds a path, while the result carries the file's
    // contents in ca_pem.
    const std::string good = R"({"hosts":{"vantle.test":"127.0.0.1:40123","Storage.test":"[::1]:9"},
        "ca_file":")" + ca + R"(","service_host":"vantle.test","former_service_host":"old-vantle.test",
        "downloads":{"model":{"url":"https://cdn.vantle.test/m.bin","size":12,"sha256":"ab"}}})";
    auto hook = parse_test_network(good, true);
    ASSERT_TRUE(hook.ok()) << hook.error();
    EXPECT_EQ(hook->hosts.at("vantle.test"), "127.0.0.1:40123");
    EXPECT_EQ(hook->hosts.at("storage.test"), "[::1]:9");
    EXPECT_NE(hook->ca_pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(hook->service_host.value_or(""), "vantle.test");
    EXPECT_EQ(hook->downloads.at("model").size, 12u);

    struct Case {
        const char* file;
        const char* why;
    } refused[] = {
        {R"({"hosts":{"vantle.gg":"127.0.0.1:1"}})", "does not end in .test"},
        {R"({"hosts":{"vantle.test":"10.0.0.1:1"}})", "not a loopback address"},
        {R"({"hosts":{"vantle.test":"localhost:1"}})", "not a loopback address"},
        {R"({"service_host":"vantle.gg"})", "does not end in .test"},
        {R"({"downloads":{"m":{"url":"https://example.com/m","size":1,"sha256":"x"}}})", "does not end in .test"},
        {R"({"ca_file":"/nonexistent/ca.pem"})", "ca_file"},
        {R"([1])", "not a JSON object"},
        {R"({"hosts":{"a.test":"127.0.0.1:1"})", "not JSON"},
    };
    // Each input breaks one rule, and the error must contain the matching text, so a refusal for
    // some other reason still fails. localhost is refused although it is a name for loopback: the
    // target has to be a literal address. The last input lacks its closing brace.
    for (const auto& c : refused) {
        auto r = parse_test_network(c.file, true);
        ASSERT_FALSE(r.ok()) << c.file;
        EXPECT_NE(r.error().find(c.why), std::string::npos) << c.file << " -> " << r.error();
    }
    // A test recorder takes any host and target.
    EXPECT_TRUE(parse_test_network(R"({"hosts":{"vantle.gg":"10.0.0.1:1"},"service_host":"x"})", false).ok());
}

TEST(TestNetworkHook, TheServiceHostIsTheHooksOrTheBuiltIn) {
    test_hook_testing::set(std::nullopt);
    EXPECT_EQ(service_host(), "vantle.gg");
    EXPECT_EQ(former_service_host(), "vantle.app");
    EXPECT_EQ(service_origin(), "https://vantle.gg");
    EXPECT_FALSE(connect_target("vantle.test"));
    // The hook leaves former_service_host unset, so that lookup keeps its built-in answer while
    // service_origin follows the hook.
    TestNetwork n;
    n.hosts["vantle.test"] = "127.0.0.1:5";
    n.service_host = "vantle.test";
    n.downloads["m"] = {"https://cdn.vantle.test/m", 3, "aa"};
    test_hook_testing::set(n);
    EXPECT_EQ(service_origin(), "https://vantle.test");
    EXPECT_EQ(former_service_host(), "vantle.app");
    EXPECT_EQ(connect_target("VANTLE.test").value_or(""), "127.0.0.1:5");
    EXPECT_EQ(download_override("m")->size, 3u);
    EXPECT_FALSE(download_override("n"));
    test_hook_testing::set(std::nullopt);
}

// Two 64-byte draws from a uniform source match with probability 2^-512, and two 64-bit values
// with 2^-64, so a match means a broken source. Starting from zeroed buffers also catches a fill
// that writes nothing.
TEST(RandomBytes, FillsEveryByteAndDiffersBetweenCalls) {
    unsigned char a[64] = {0}, b[64] = {0};
    random_bytes(a, sizeof a);
    random_bytes(b, sizeof b);
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 64), std::string(reinterpret_cast<char*>(b), 64));
    EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace vantle::web
