/*
 * Checks a URL's head and routes it by host; a foreign scheme, userinfo or a port is refused
 * before the callback can run, and the debug form of the host serves only the last error.
 */
#include "account/deep_link.h"

namespace vantle {

std::string host_debug_form(const std::optional<std::string>& host) {
    if (!host) return "None";
    std::string out = "Some(\"";
    for (const char c : *host) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

Result<json::Json> deep_link(std::string_view url,
                             const std::function<void(std::string_view)>& on_oauth_callback) {
    const auto parsed = parse_url_head(url);
    if (!parsed) return Err("malformed deep link");
    if (parsed->scheme != "vantle") return Err("not a vantle:// URL");
    if (!parsed->username.empty() || !parsed->password.empty() || parsed->port)
        return Err("deep link carries userinfo or a port");
    // A URL without a host fails this test too, and its error then ends in `None`.
    if (parsed->host && *parsed->host == "oauth") {
        if (on_oauth_callback) on_oauth_callback(url);
        return json::Json{{"route", "oauth"}};
    }
    return Err("unknown deep-link host " + host_debug_form(parsed->host));
}

}  // namespace vantle
