// The `deep_link` command: custom-scheme URLs that the operating system handed to the
// user interface, which passes them on here.
//
// Only the sign-in callback (`vantle://oauth/...`) is known. Its URL goes, as
// received, to the sign-in subsystem, which reads path, query and fragment itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// The parts of a URL that deep links look at, parsed as the WHATWG URL standard
// parses them (no base URL): the scheme (lower-cased), the credentials, the host as
// the standard serialises it (opaque hosts percent-encoded, not lower-cased) and the
// port. Path, query and fragment are skipped; they never make a parse fail.
struct UrlHead {
    std::string scheme;
    bool special = false;  // http, https, ws, wss, ftp, file
    std::string username;
    std::string password;
    std::optional<std::string> host;  // none: the URL has no host at all
    std::optional<std::uint16_t> port;
};

// None when the standard's parser would return failure.
//
// Domains of special schemes are checked (forbidden code points, IPv4 forms, UTF-8)
// but not run through IDNA mapping: a non-ASCII domain is kept as given. Deep links
// only ever need to tell such a URL apart from a `vantle` one.
std::optional<UrlHead> parse_url_head(std::string_view input);

// `Some("<host>")` with `"` and `\` escaped by a backslash, or `None`.
std::string host_debug_form(const std::optional<std::string>& host);

// Handles one deep link. Replies {"route":"oauth"} for the sign-in callback, after
// handing `url` unchanged to `on_oauth_callback` (whose outcome it does not wait for
// or report). Errors: "malformed deep link", "not a vantle:// URL",
// "deep link carries userinfo or a port", "unknown deep-link host <host in debug form>".
Result<json::Json> deep_link(std::string_view url,
                             const std::function<void(std::string_view)>& on_oauth_callback);

}  // namespace vantle
