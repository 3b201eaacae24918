/*
 * Splits URL text into its parts and, separately, decodes form queries into pairs. Both public URL
 * parsers run the same routine, which strips the input, reads the scheme, and then branches:
 * "file" URLs, other special schemes, and the rest. The scheme has to come first, because the
 * special flag derived from it decides whether a backslash counts as a slash, how the host is
 * checked and whether the path is normalised. Host text goes through one host parser, which hands
 * bracketed text to the IPv6 code and tests number-like domains as IPv4. A refusal records its
 * reason in a string owned by the caller; only `parse_url` passes that on.
 */
#include "util/url_head.h"

#include <array>
#include <cstddef>
#include <vector>

#include "util/text.h"

namespace vantle {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that `is_hex` accepts; anything else would fall through to the upper-case
// arithmetic and give a meaningless value.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares exactly, so the scheme must already be lower-cased.
bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" ||
           s == "file";
}

bool is_forbidden_host_code_point(char c) {
    switch (c) {
        case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/':
        case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
        case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_code_point(char c) {
    // The unsigned cast matters where `char` is signed: bytes from 0x80 up would otherwise be
    // negative and pass as control characters.
    const auto u = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

// C0 control percent-encode set: C0 controls and everything above U+007E. Working
// byte by byte gives the same text as encoding the UTF-8 of each code point.
std::string percent_encode_c0(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // '%' lies inside the range that is kept, so escapes already in the text are not encoded
        // twice. The two bytes C3 A9 become "%C3%A9".
        if (u <= 0x1F || u > 0x7E) {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Decodes %XX where XX are two hex digits; other '%' stay as they are.
std::string percent_decode_lenient(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Decoding is a single pass: "%2541" gives "%41", not "A". An escape cut short by the end
        // of the text is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// ---- IPv6 --------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    // `piece` is the index of the next 16-bit group to fill; `compress` is the index just after
    // the "::" mark, or -1 while none has been seen. The input comes without its brackets.
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto eof = [&] { return p >= in.size(); };

    if (at(p) == ':') {
        // A leading colon is valid only as half of "::".
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (!eof()) {
        // Text remains after eight groups. This check also keeps the writes to `address` within
        // bounds.
        if (piece == 8) return std::nullopt;
        if (in[p] == ':') {
            // The previous group has already consumed its own separator, so a colon here completes
            // a "::", and only one of those is allowed.
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // Stops after four digits; a fifth is then neither '.' nor ':' and is refused below.
        while (length < 4 && !eof() && is_hex(in[p])) {
            value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
            ++p;
            ++length;
        }
        if (!eof() && in[p] == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again in base 10.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two groups, so it can start at index 6 at the latest.
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                int v4 = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (eof() || !is_digit(in[p])) return std::nullopt;
                while (!eof() && is_digit(in[p])) {
                    const int n = in[p] - '0';
                    // -1 means no digit yet. A number that is already 0 may not grow, which
                    // refuses leading zeros such as "01".
                    if (v4 == -1)
                        v4 = n;
                    else if (v4 == 0)
                        return std::nullopt;
                    else
                        v4 = v4 * 10 + n;
                    if (v4 > 255) return std::nullopt;
                    ++p;
                }
                // Two decimal numbers share one group: 192 then 168 gives 192 * 256 + 168 = 49320,
                // which is 0xC0A8. The index moves on after the second and fourth numbers.
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (!eof() && in[p] == ':') {
            ++p;
            // A single trailing colon is an error. In "1::" the second colon is still unread here,
            // so that form goes on to the compression branch.
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the groups read after "::" to the end, leaving zeros in the gap. For "1::2",
        // compress is 2 and piece is 3, so one swap exchanges index 2 with index 7 and the result
        // is 1, six zeros, 2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int compress = -1, best = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // `best` starts at 1, so a lone zero is never compressed, and the strict comparison keeps
        // the earlier of two equal runs.
        if (j - i > best) {
            best = j - i;
            compress = i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (compress == i) {
            // A group before the run has already written its ':', so one more completes "::"; at
            // index 0 nothing precedes it and both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string hex;
        unsigned v = a[i];
        // Runs at least once so that a zero group outside the compressed run is written as "0".
        do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

// ---- IPv4 (domains of special schemes) ------------------------------------------

// None on failure; values above 2^32 are capped there (they fail anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        // Octal after a leading zero: "010" is 8, while "08" fails on its digit. A plain "0" is
        // too short for this branch and is read as decimal.
        radix = 8;
        s.remove_prefix(1);
    }
    // Reached with just "0x", which counts as zero.
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (const char c : s) {
        unsigned d;
        if (radix == 16 && is_hex(c))
            d = static_cast<unsigned>(hex_value(c));
        else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix)
            d = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        v = v * radix + d;
        // The cap keeps a long run of digits from wrapping around to a small value; 2^32 is
        // already above what any position allows.
        if (v > (std::uint64_t{1} << 32)) v = std::uint64_t{1} << 32;
    }
    return v;
}

bool ends_in_a_number(std::string_view s) {
    auto parts = text::split(s, '.');
    // One trailing dot is ignored, so "1.2.3.4." is judged by its "4".
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (const char c : last) digits = digits && is_digit(c);
        // An all-digit label counts even when it is no valid number: "08" returns true here, and
        // `ipv4_parses` then refuses the host instead of letting it through as a name.
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

bool ipv4_parses(std::string_view s) {
    auto parts = text::split(s, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return false;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    // The last number fills all the bytes the earlier ones leave over. "127.1" has two numbers, so
    // its limit is 2^24; a single number may go up to 2^32 - 1.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    return numbers.back() < limit;
}

// ---- Host parser -----------------------------------------------------------------

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        return serialize_ipv6(*a);
    }
    // Hosts of other schemes are opaque: no decoding and no lower-casing, and existing percent
    // escapes stay.
    if (!special) {
        for (const char c : input)
            if (is_forbidden_host_code_point(c)) return std::nullopt;
        return percent_encode_c0(input);
    }
    // Decoding comes before the checks so that an escaped delimiter is caught too: "a%2Fb" becomes
    // "a/b" and is refused. The UTF-8 test also needs the decoded bytes, since escapes can spell
    // an invalid sequence.
    std::string domain = percent_decode_lenient(input);
    if (!text::is_valid_utf8(domain)) return std::nullopt;
    for (auto& c : domain) c = lower(c);
    if (domain.empty()) return std::nullopt;
    for (const char c : domain)
        if (is_forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_a_number(domain) && !ipv4_parses(domain)) return std::nullopt;
    return domain;
}


// Returns `nullopt` so that a caller can set the reason and fail in one return statement.
std::nullopt_t url_refused(std::string& why, const char* reason) {
    why = reason;
    return std::nullopt;
}

// Why a host did not parse, in the words of the URL parsers' usual error kinds.
const char* url_host_failure(std::string_view host_text) {
    if (!host_text.empty() && host_text.front() == '[') return "invalid IPv6 address";
    const std::string decoded = percent_decode_lenient(host_text);
    if (!text::is_valid_utf8(decoded)) return "invalid international domain name";
    if (!decoded.empty() && ends_in_a_number(decoded) && !ipv4_parses(decoded)) return "invalid IPv4 address";
    return "invalid domain character";
}

bool url_single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool url_double_dot(std::string_view s) {
    return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
           text::iequals_ascii(s, "%2e%2e");
}

// Path and query of what follows the authority (or the scheme, for a URL without
// one). A special scheme's path is never empty, reads a backslash as a slash and has
// its dot segments resolved, so "/a/../callback" is "/callback" as a browser sends it.
void read_path_and_query(UrlHead& url, std::string_view rest) {
    const std::size_t hash = rest.find('#');
    // The fragment goes first, so a '?' behind '#' does not start a query: "/a#b?c" has path "/a"
    // and no query.
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) url.query = std::string(rest.substr(question + 1));
    std::string raw(rest.substr(0, question));
    if (!url.special) {
        url.path = std::move(raw);
        return;
    }
    // The query has already been copied out, so its backslashes stay as written.
    for (auto& c : raw)
        if (c == '\\') c = '/';
    std::vector<std::string> segments;
    const auto pieces = text::split(raw, '/');
    // The text before the first slash is empty for every special URL with a host.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        const std::string_view seg = pieces[i];
        const bool last = i + 1 == pieces.size();
        if (url_double_dot(seg)) {
            // Going above the root is not an error; the surplus ".." is dropped.
            if (!segments.empty()) segments.pop_back();
            // A final dot segment leaves an empty segment so that the trailing slash survives:
            // "/a/b/.." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (url_single_dot(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(seg);
        }
    }
    url.path.clear();
    for (const auto& seg : segments) url.path += "/" + seg;
    if (url.path.empty()) url.path = "/";
}

// Each failure sets `why` before returning none; a success leaves it untouched.
std::optional<UrlHead> parse_url_impl(std::string_view raw, std::string& why) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // The views below point into this cleaned copy, so whatever goes into the result is copied out
    // as a string.
    std::string in;
    in.reserve(raw.size());
    for (const char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') in += c;

    UrlHead url;
    // Scheme: an ASCII letter, then letters, digits, '+', '-', '.', up to ':'. Without
    // one there is no scheme, and without a base URL that is a failure.
    if (in.empty() || !is_alpha(in[0])) return url_refused(why, "relative URL without a base");
    std::size_t p = 0;
    while (p < in.size() && (is_alpha(in[p]) || is_digit(in[p]) || in[p] == '+' ||
                             in[p] == '-' || in[p] == '.')) {
        url.scheme += lower(in[p]);
        ++p;
    }
    if (p >= in.size() || in[p] != ':') return url_refused(why, "relative URL without a base");
    ++p;
    url.special = is_special_scheme(url.scheme);
    const std::string_view rest = std::string_view(in).substr(p);

    // Depends on `url.special`, which is why the flag is set above.
    auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    auto ends_authority = [&](char c) { return is_slash(c) || c == '?' || c == '#'; };

    if (url.scheme == "file") {
        // "file://host/..." (either slash may be a backslash); anything else has no host.
        if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return url;
        std::size_t end = 2;
        while (end < rest.size() && !ends_authority(rest[end])) ++end;
        const std::string_view buffer = rest.substr(2, end - 2);
        const bool drive_letter = buffer.size() == 2 && is_alpha(buffer[0]) &&
                                  (buffer[1] == ':' || buffer[1] == '|');
        if (drive_letter) return url;
        if (buffer.empty()) {
            url.host = "";
            return url;
        }
        auto host = parse_host(buffer, true);
        if (!host) return url_refused(why, url_host_failure(buffer));
        // "localhost" is folded into the empty host; `parse_host` has already lower-cased it, so
        // an exact comparison is enough.
        url.host = (*host == "localhost") ? std::string() : std::move(*host);
        return url;
    }

    std::size_t start;
    if (url.special) {
        start = 0;  // any number of slashes (or backslashes), even none
        while (start < rest.size() && is_slash(rest[start])) ++start;
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        start = 2;
    } else {
        read_path_and_query(url, rest);  // a path (possibly opaque), no host
        return url;
    }

    std::size_t end = start;
    while (end < rest.size() && !ends_authority(rest[end])) ++end;
    const std::string_view authority = rest.substr(start, end - start);

    std::string_view host_port = authority;
    // The last '@' separates the credentials: "a@b@host" has user name "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        if (host_port.empty()) return url_refused(why, "empty host");  // credentials but no host
        // The first ':' splits user name and password; '@' and the rest are encoded,
        // which changes neither part's emptiness.
        const auto colon = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
    }

    // The host ends at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    // Colons inside brackets belong to an IPv6 address: "[::1]:8080" gives host text "[::1]" and
    // port 8080.
    bool in_brackets = false;
    for (std::size_t i = 0; i < host_port.size(); ++i) {
        const char c = host_port[i];
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        if (c == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = host_port.substr(0, colon);
    if (colon != std::string_view::npos && host_text.empty()) return url_refused(why, "empty host");
    if (url.special && host_text.empty()) return url_refused(why, "empty host");
    auto host = parse_host(host_text, url.special);
    if (!host) return url_refused(why, url_host_failure(host_text));
    url.host = std::move(*host);

    if (colon != std::string_view::npos) {
        const std::string_view digits = host_port.substr(colon + 1);
        std::uint32_t port = 0;
        for (const char c : digits) {
            if (!is_digit(c)) return url_refused(why, "invalid port number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after every digit, so `port` cannot overflow however long the text is.
            if (port > 65535) return url_refused(why, "invalid port number");
        }
        // A colon with no digits after it is accepted and leaves the port unset.
        if (!digits.empty()) {
            static constexpr std::pair<std::string_view, std::uint16_t> kDefaults[] = {
                {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}};
            bool is_default = false;
            for (const auto& [scheme, value] : kDefaults)
                is_default = is_default || (scheme == url.scheme && value == port);
            if (!is_default) url.port = static_cast<std::uint16_t>(port);
        }
    }
    read_path_and_query(url, rest.substr(end));
    return url;
}

}  // namespace

std::optional<UrlHead> parse_url_head(std::string_view input) {
    std::string why;
    return parse_url_impl(input, why);
}

Result<UrlHead> parse_url(std::string_view input) {
    std::string why;
    auto url = parse_url_impl(input, why);
    if (!url) return Err(why);
    return std::move(*url);
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    auto decode = [](std::string_view s) {
        std::string plus(s);
        // Must run before the percent decoding, or an escaped plus would turn into a space:
        // "a+b%2Bc" is "a b+c".
        for (auto& c : plus)
            if (c == '+') c = ' ';
        return text::lossy_utf8(percent_decode_lenient(plus));
    };
    for (const auto piece : text::split(query, '&')) {
        if (piece.empty()) continue;
        // Splitting before decoding keeps an escaped "&" or "=" as part of the name or value. A
        // piece without "=" is a name with an empty value.
        const std::size_t eq = piece.find('=');
        out.emplace_back(decode(piece.substr(0, eq)),
                         eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    return out;
}

}  // namespace vantle
