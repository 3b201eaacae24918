/*
 * Lets a JSON file named in an environment variable bend the program's network use for tests:
 * hosts sent to other addresses, an extra CA, other service names, other downloads. The file is
 * read at most once, on first use, and the outcome is kept in one slot behind a mutex. The lookup
 * functions go through `test_network` and fall back to the built-in value or to nothing when no
 * hook is in force. Without a test recorder the parser accepts only .test hosts and loopback
 * targets.
 */
#include "web/test_hook.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <mutex>

#include "core/folders.h"
#include "core/log.h"
#include "json/reader.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::web {

namespace {

constexpr std::size_t kHookFileMax = 1024 * 1024;

// The length test refuses a bare ".test": "a.test" has 6 characters and passes.
bool is_test_host(std::string_view host) {
    return host.size() > 5 && text::ends_with_ascii_ci(host, ".test");
}

// "127.0.0.1:40123" or "[::1]:40123": the address must be a loopback one and the port
// a number.
bool is_loopback_target(std::string_view target) {
    // The last colon separates the port, so "[::1]:40123" splits into "[::1]" and "40123" despite
    // the colons inside the address.
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon + 1 == target.size()) return false;
    for (char c : target.substr(colon + 1))
        if (c < '0' || c > '9') return false;
    std::string addr(target.substr(0, colon));
    if (addr.size() >= 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    unsigned char buf[16];
    // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1.
    if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) return buf[0] == 127;
    if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
        for (int i = 0; i < 15; ++i)
            if (buf[i] != 0) return false;
        return buf[15] == 1;
    }
    return false;
}

// The host of an https:// address ("" when it has none).
std::string url_host(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (!text::starts_with_ascii_ci(url, scheme)) return {};
    url.remove_prefix(scheme.size());
    const auto end = url.find_first_of("/?#:");
    return text::ascii_lower(url.substr(0, end));
}

// The key must be present, since `at` throws on a missing one; callers test `contains` first.
Result<std::string> string_member(const json::Json& doc, const char* key) {
    const auto& v = doc.at(key);
    if (!v.is_string()) return Err(std::string("`") + key + "` is not a string");
    return v.get<std::string>();
}

// `loaded` is separate from `hook` so that "no hook" is remembered as well and the environment is
// not read again.
struct HookSlot {
    std::mutex mu;
    bool loaded = false;
    std::optional<TestNetwork> hook;
};

HookSlot& slot() {
    static HookSlot* s = new HookSlot();  // lives until the process ends
    return *s;
}

std::optional<TestNetwork> load_from_environment() {
    const char* file = std::getenv("VANTLE_TEST_NETWORK");
    if (!file || !*file) return std::nullopt;
    // Normal mode means that no test recorder folder is set; it turns on the parser's host and
    // target limits.
    const bool normal_mode = !test_recorder_root().has_value();
    auto bytes = read_small_file(file, kHookFileMax);
    if (!bytes.ok()) {
        // A refused file counts as no hook: the program goes on with its ordinary network settings
        // and only the log tells why.
        write_log_line("network: test hook refused: " + bytes.error());
        return std::nullopt;
    }
    auto hook = parse_test_network(*bytes, normal_mode);
    if (!hook.ok()) {
        write_log_line("network: test hook refused: " + hook.error());
        return std::nullopt;
    }
    std::string hosts;
    for (const auto& [host, target] : hook->hosts) {
        if (!hosts.empty()) hosts += ", ";
        hosts += host + " -> " + target;
    }
    write_log_line("network: test hook in force (" + (hosts.empty() ? std::string("no hosts") : hosts) +
                   (hook->ca_pem.empty() ? "" : "; extra CA") + ")");
    return std::move(hook).value();
}

}  // namespace

// All or nothing: the first bad entry refuses the whole file, so a hook is never half applied.
Result<TestNetwork> parse_test_network(std::string_view json_text, bool normal_mode) {
    auto parsed = json::parse_json(json_text);
    if (!parsed.ok()) return Err("not JSON: " + parsed.error());
    const json::Json& doc = *parsed;
    if (!doc.is_object()) return Err("not a JSON object");
    TestNetwork hook;
    // Gathered from the hosts, the service names and the download addresses, so that one check at
    // the end covers them all.
    std::vector<std::string> named;  // every host the file names
    if (doc.contains("hosts")) {
        const auto& hosts = doc.at("hosts");
        if (!hosts.is_object()) return Err("`hosts` is not an object");
        for (const auto& [host, target] : hosts.items()) {
            if (!target.is_string()) return Err("the target of " + host + " is not a string");
            const std::string t = target.get<std::string>();
            if (normal_mode && !is_loopback_target(t)) return Err(t + " is not a loopback address");
            // Stored in lower case because `connect_target` looks hosts up that way. Names that
            // differ only in case share one entry, and the one visited last stays.
            hook.hosts[text::ascii_lower(host)] = t;
            named.push_back(host);
        }
    }
    if (doc.contains("ca_file")) {
        VANTLE_ASSIGN_OR_RETURN(std::string ca_file, string_member(doc, "ca_file"));
        auto pem = read_small_file(ca_file, kHookFileMax);
        if (!pem.ok()) return Err("ca_file " + ca_file + ": " + pem.error());
        hook.ca_pem = std::move(pem).value();
    }
    for (const char* key : {"service_host", "former_service_host"}) {
        if (!doc.contains(key)) continue;
        VANTLE_ASSIGN_OR_RETURN(std::string host, string_member(doc, key));
        named.push_back(host);
        (std::string_view(key) == "service_host" ? hook.service_host : hook.former_service_host) =
            text::ascii_lower(host);
    }
    if (doc.contains("downloads")) {
        const auto& downloads = doc.at("downloads");
        if (!downloads.is_object()) return Err("`downloads` is not an object");
        for (const auto& [name, pin] : downloads.items()) {
            // The order matters: each `at` runs only after `contains` has found its key. A
            // negative or fractional size is refused too.
            if (!pin.is_object() || !pin.contains("url") || !pin.at("url").is_string() ||
                !pin.contains("size") || !pin.at("size").is_number_unsigned() || !pin.contains("sha256") ||
                !pin.at("sha256").is_string())
                return Err("the download " + name + " needs `url`, `size` and `sha256`");
            DownloadOverride d{pin.at("url").get<std::string>(), pin.at("size").get<std::uint64_t>(),
                               pin.at("sha256").get<std::string>()};
            // An address that is not https gives an empty host, which fails the .test check, so
            // normal mode takes only https downloads.
            named.push_back(url_host(d.url));
            hook.downloads[name] = std::move(d);
        }
    }
    if (normal_mode)
        for (const auto& host : named)
            if (!is_test_host(host)) return Err("the host \"" + host + "\" does not end in .test");
    return hook;
}

// The lock is held through the load, so threads that arrive together wait for a single read. The
// returned reference points into the slot, which is never freed.
const std::optional<TestNetwork>& test_network() {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    if (!s.loaded) {
        s.hook = load_from_environment();
        s.loaded = true;
    }
    return s.hook;
}

// An empty result means that the host has no redirection.
std::optional<std::string> connect_target(std::string_view host) {
    const auto& hook = test_network();
    if (!hook) return std::nullopt;
    auto it = hook->hosts.find(text::ascii_lower(host));
    if (it == hook->hosts.end()) return std::nullopt;
    return it->second;
}

const std::string& extra_ca_pem() {
    // Static, so the returned reference stays valid when there is no hook.
    static const std::string kNone;
    const auto& hook = test_network();
    return hook ? hook->ca_pem : kNone;
}

std::optional<DownloadOverride> download_override(std::string_view name) {
    const auto& hook = test_network();
    if (!hook) return std::nullopt;
    // Download names match exactly, upper and lower case included, unlike hosts.
    auto it = hook->downloads.find(std::string(name));
    if (it == hook->downloads.end()) return std::nullopt;
    return it->second;
}

namespace {

// The web service's own host names, which the hook may replace.
constexpr std::string_view kServiceHost = "vantle.gg";
constexpr std::string_view kFormerServiceHost = "vantle.app";

}  // namespace

std::string service_host() {
    const auto& hook = test_network();
    // The two service names are replaced independently; a hook that gives only one leaves the
    // other built in.
    if (hook && hook->service_host) return *hook->service_host;
    return std::string(kServiceHost);
}

std::string former_service_host() {
    const auto& hook = test_network();
    if (hook && hook->former_service_host) return *hook->former_service_host;
    return std::string(kFormerServiceHost);
}

std::string service_origin() { return "https://" + service_host(); }

namespace test_hook_testing {
// Replaces the slot without the parser's checks. Marking it loaded keeps a later first use from
// reading the environment over it, so passing an empty value means firmly no hook.
void set(std::optional<TestNetwork> hook) {
    auto& s = slot();
    std::lock_guard lk(s.mu);
    s.hook = std::move(hook);
    s.loaded = true;
}
}  // namespace test_hook_testing

}  // namespace vantle::web
