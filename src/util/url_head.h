// The head of a URL (scheme, credentials, host and port), parsed as the WHATWG URL
// standard parses it, for code that has to tell URLs apart by where they point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vantle
