// The network test hook, `VANTLE_TEST_NETWORK`: a JSON file that sends the daemon's
// requests to loopback fakes. Read once, on first use (start-up asks first, so its log
// line comes early):
//
//   {"hosts": {"vantle.test": "127.0.0.1:40123"}, "ca_file": "/abs/test-ca.pem",
//    "service_host": "vantle.test", "former_service_host": "old-vantle.test",
//    "downloads": {"<name>": {"url": "https://…", "size": 123, "sha256": "<hex>"}}}
//
// In test-recorder mode the file is always honoured. In normal mode only when every
// host it names ends in ".test" and every target is a loopback address; otherwise it is
// refused whole ("network: test hook refused: …") and nothing of it applies. Without
// the variable nothing changes.
//
// Every connection that leaves the machine asks here: the HTTPS client, and TLS
// connectors that are not HTTP (`connect_target`, `extra_ca_pem`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::web {

struct DownloadOverride {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;
};

struct TestNetwork {
    // Host name (lower case) to "address:port" of a loopback fake.
    std::map<std::string, std::string> hosts;
    // The extra CA's PEM text (read from `ca_file`), trusted beside the system roots.
    std::string ca_pem;
    std::optional<std::string> service_host;
    std::optional<std::string> former_service_host;
    std::map<std::string, DownloadOverride> downloads;
};

// Reads a hook file's text. `normal_mode` applies the ".test"/loopback rule. The error
// says why the file is refused.
Result<TestNetwork> parse_test_network(std::string_view json_text, bool normal_mode);

// The hook in force, none without one. The first call reads `VANTLE_TEST_NETWORK` and
// logs "network: test hook in force (…)" or "network: test hook refused: …".
const std::optional<TestNetwork>& test_network();

// Where a connection to `host` goes instead ("127.0.0.1:40123"), none for the real host.
std::optional<std::string> connect_target(std::string_view host);
// The extra CA's PEM text, empty without one.
const std::string& extra_ca_pem();
// A pinned download's replacement, by name.
std::optional<DownloadOverride> download_override(std::string_view name);

// The web service's host names (the one host lookup): the hook's, else the built-in.
std::string service_host();
std::string former_service_host();
// "https://" and the service host, no trailing slash.
std::string service_origin();

namespace test_hook_testing {
// Replaces the hook in force (none: no hook), without reading the environment.
void set(std::optional<TestNetwork> hook);
}  // namespace test_hook_testing

}  // namespace vantle::web
