/*
 * Turns the complete bytes of one HTTP reply into a status and a body, and reads port numbers
 * under the same number rule. The header block is checked first, because it decides whether the
 * bytes after the blank line are taken as they are or decoded as chunks. Status codes, chunk sizes
 * and ports share one overflow-checked parser, and malformed input comes back as an error or as no
 * value.
 */
#include "autoclip/sources/http_response.h"

#include <cstdlib>

#include "util/text.h"

namespace vantle::autoclip {

namespace {

// Unsigned digits in `base` with an optional leading '+'; none on anything else or an
// overflow past `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        // Tested before the multiplication, so the next line cannot wrap even when `max` is
        // UINT64_MAX. With base 10 and max 65535, v = 6553 accepts the digit 5 (65530 / 10 = 6553)
        // and refuses 6 (65529 / 10 = 6552).
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

Result<std::string> decode_chunked(std::string_view rest) {
    std::string body;
    for (;;) {
        if (rest.size() < 2) return Err("cut-off chunk size");
        const auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) return Err("cut-off chunk size");
        std::string_view line = rest.substr(0, eol);
        if (!text::is_valid_utf8(line)) return Err("bad chunk size");
        // A chunk extension is dropped before the number is read: "1a;x=1" gives 0x1a, so 26 bytes
        // follow.
        if (auto semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
        const auto size = parse_unsigned(text::trim(line), 16, UINT64_MAX);
        if (!size) return Err("bad chunk size");
        if (*size == 0) return body;
        rest.remove_prefix(eol + 2);
        // Compared in 64 bits before the casts below, so an oversized length is refused and
        // `remove_prefix` never goes past the end.
        if (rest.size() < *size) return Err("cut-off chunk");
        body.append(rest.substr(0, static_cast<std::size_t>(*size)));
        rest.remove_prefix(static_cast<std::size_t>(*size));
        // Steps over the CR LF that closes a chunk. The minimum matters when the data stops right
        // after the chunk; the next pass then reports a cut-off chunk size.
        rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
    }
}

}  // namespace

Result<HttpResponse> parse_http_response(std::string_view bytes) {
    const auto end = bytes.size() < 4 ? std::string_view::npos : bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return Err("no end of headers");
    const std::string_view head = bytes.substr(0, end);
    if (!text::is_valid_utf8(head)) return Err("headers are not text");
    const auto lines = text::split(head, '\r');
    // Lines are split at CR; every one after the first starts with the LF of its CR LF.
    const std::string_view status_line = lines.front();
    const auto sp = status_line.find(' ');
    if (sp == std::string_view::npos) return Err("no status line");
    std::string_view field = status_line.substr(sp + 1);
    // The reason phrase is optional: "HTTP/1.1 200 OK" and "HTTP/1.1 200" both leave "200".
    if (auto sp2 = field.find(' '); sp2 != std::string_view::npos) field = field.substr(0, sp2);
    const auto status = parse_unsigned(field, 10, 65535);
    if (!status) return Err("no status line");
    bool chunked = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        if (!l.empty() && l.front() == '\n') l.remove_prefix(1);
        // Header names ignore case, so the whole line is lowered before the comparison.
        const std::string lower = text::ascii_lower(l);
        if (lower.starts_with("transfer-encoding:") && lower.find("chunked") != std::string::npos) chunked = true;
    }
    HttpResponse r;
    r.status = static_cast<std::uint16_t>(*status);
    const std::string_view rest = bytes.substr(end + 4);
    if (!chunked) {
        r.body.assign(rest);
        return r;
    }
    auto body = decode_chunked(rest);
    if (!body.ok()) return std::move(body).take_error();
    r.body = std::move(*body);
    return r;
}

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    const auto v = parse_unsigned(text, 10, 65535);
    if (!v) return std::nullopt;
    // The limit of 65535 above makes this narrowing lossless.
    return static_cast<std::uint16_t>(*v);
}

std::uint16_t port_from_env(const char* name, std::uint16_t fallback) {
    const char* v = std::getenv(name);
    if (!v) return fallback;
    // An unreadable value such as "70000" or "29x" counts the same as an unset variable.
    return parse_port_text(v).value_or(fallback);
}

}  // namespace vantle::autoclip
