// The head of a URL (scheme, credentials, host and port), parsed as the WHATWG URL
// standard parses it, for code that has to tell URLs apart by where they point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vantle {

// The parts of a URL that deep links look at, parsed as the WHATWG URL standard
// parses them (no base URL): the scheme (lower-cased), the credentials, the host as
// the standard serialises it (opaque hosts percent-encoded, not lower-cased) and the
// port, then the path and the raw query. Path, query and fragment never make a parse
// fail.
struct UrlHead {
    std::string scheme;
    bool special = false;  // http, https, ws, wss, ftp, file
    std::string username;
    std::string password;
    std::optional<std::string> host;  // none: the URL has no host at all
    std::optional<std::uint16_t> port;
    // The path as the standard serialises it for special schemes (never empty, dot
    // segments resolved, "\\" read as "/"); as written for other schemes.
    std::string path;
    // The raw text after the first "?" and before any "#"; none without a "?".
    std::optional<std::string> query;
};

// None when the standard's parser would return failure.
//
// Domains of special schemes are checked (forbidden code points, IPv4 forms, UTF-8)
// but not run through IDNA mapping: a non-ASCII domain is kept as given. Deep links
// only ever need to tell such a URL apart from a `vantle` one.
std::optional<UrlHead> parse_url_head(std::string_view input);
// The same, with the reason of a failure: "relative URL without a base", "empty host",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name", "invalid domain character".
Result<UrlHead> parse_url(std::string_view input);

// A query read as application/x-www-form-urlencoded pairs: split at "&" (empty pieces
// skipped), name and value at the first "=", "+" as a space, percent escapes decoded,
// invalid UTF-8 replaced by U+FFFD. In order, repeats kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query);

}  // namespace vantle
