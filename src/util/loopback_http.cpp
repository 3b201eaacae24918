/*
 * Handles one HTTP exchange on a connected socket: a request is read into a struct, and one answer
 * is written. read_http_request collects chunks until the blank line, has parse_http_head split
 * the head, then reads on until Content-Length bytes are there. Each read is preceded by
 * bound_next_read, so the receive time-out shrinks as a whole-request deadline nears. Failures
 * come back as an HttpReadError for the caller to answer with; reading itself sends nothing.
 */
#include "util/loopback_http.h"

#include <sys/uio.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

HttpReadError http_error(std::uint16_t status, const char* message) { return HttpReadError{status, message}; }

// Digits with one optional leading '+', fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view v) {
    // "+12" gives 12; "+" alone, "-1" and "1 2" give none.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t n = 0;
    // A number past 64 bits is all digits yet fails here with an error code, so it cannot wrap
    // round to a small length.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
    return n;
}

// Closed is the peer's orderly end (recv gave 0) and leads to a 400; Failed is a time-out or
// another recv error and leads to a 408.
enum class ChunkRead { Data, Closed, Failed };

// With a whole-request deadline, each read waits at most what is left of it (and at
// most the receive time-out).
bool bound_next_read(int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return true;
    using namespace std::chrono;
    const auto left = duration_cast<microseconds>(*deadline - steady_clock::now());
    if (left <= microseconds(0)) return false;
    // With 2.5 s left the time-out becomes 2 s and 500000 microseconds; with 30 s left it stays at
    // 5 s.
    const auto wait = std::min<microseconds>(left, seconds(kHttpReceiveTimeoutSeconds));
    timeval tv{static_cast<time_t>(wait.count() / 1000000), static_cast<suseconds_t>(wait.count() % 1000000)};
    // A zero timeval would mean no time-out at all, so the smallest one is used instead.
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

ChunkRead read_chunk(int fd, std::string& buf) {
    const std::size_t old = buf.size();
    // Room for a full chunk is added first and cut back to what came, so after Closed or Failed
    // the buffer has its old content and length.
    buf.resize(old + kHttpReadChunk);
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data() + old, kHttpReadChunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            buf.resize(old);
            return n == 0 ? ChunkRead::Closed : ChunkRead::Failed;
        }
        buf.resize(old + static_cast<std::size_t>(n));
        return ChunkRead::Data;
    }
}

}  // namespace

// Compares exactly: stored names are lower-cased, so a capital letter in lower_name finds nothing.
// The view points into headers and lasts only while they are unchanged.
std::optional<std::string_view> LoopbackRequest::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_name) return std::string_view(value);
    return std::nullopt;
}

// Splitting at CR LF gives at least one entry, so lines.front() is valid even for an empty head.
// The parts are copied into strings, so the request does not depend on the caller's buffer.
std::variant<LoopbackRequest, HttpReadError> parse_http_head(std::string_view head) {
    if (!text::is_valid_utf8(head)) return http_error(400, "bad request");
    std::vector<std::string_view> lines;
    for (std::size_t start = 0;;) {
        const std::size_t at = head.find("\r\n", start);
        if (at == std::string_view::npos) {
            lines.push_back(head.substr(start));
            break;
        }
        lines.push_back(head.substr(start, at - start));
        start = at + 2;
    }
    const auto words = text::split(lines.front(), ' ');
    if (words.size() != 3 || words[0].empty() || words[1].empty() || words[1].front() != '/' ||
        words[2].size() < 7 || words[2].substr(0, 7) != "HTTP/1.")
        return http_error(400, "bad request");
    LoopbackRequest req;
    req.method = std::string(words[0]);
    const std::size_t q = words[1].find('?');
    // Without a '?' q is npos and substr takes the whole target. "/a?b=1?c" gives path "/a" and
    // query "b=1?c".
    req.path = std::string(words[1].substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(words[1].substr(q + 1));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) return http_error(400, "bad header");
        req.headers.emplace_back(text::ascii_lower(text::trim(lines[i].substr(0, colon))),
                                 std::string(text::trim(lines[i].substr(colon + 1))));
    }
    return req;
}

std::variant<LoopbackRequest, HttpReadError> read_http_request(int fd, std::size_t body_limit,
                                                               std::chrono::milliseconds whole_limit) {
    timeval tv{kHttpReceiveTimeoutSeconds, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (whole_limit.count() > 0) deadline = std::chrono::steady_clock::now() + whole_limit;

    std::string buf;
    buf.reserve(kHttpReadChunk);
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        // Taken before the read: if 1024 bytes end in CR LF CR and the next read brings LF, the
        // search starts at 1021 and finds the terminator there.
        const std::size_t searched_from = buf.size() >= 3 ? buf.size() - 3 : 0;
        if (!bound_next_read(fd, deadline)) return http_error(408, "timed out");
        switch (read_chunk(fd, buf)) {
            case ChunkRead::Closed: return http_error(400, "connection closed");
            case ChunkRead::Failed: return http_error(408, "timed out");
            case ChunkRead::Data: break;
        }
        // Only the new bytes (and the three before them, for a split terminator) can
        // hold the first terminator.
        if (buf.size() >= 4) head_end = buf.find(kHeadEnd, searched_from);
        if (head_end == std::string::npos && buf.size() > kHttpHeadLimit) return http_error(431, "headers too large");
    }

    auto parsed = parse_http_head(std::string_view(buf).substr(0, head_end));
    if (std::holds_alternative<HttpReadError>(parsed)) return parsed;
    LoopbackRequest& req = std::get<LoopbackRequest>(parsed);

    std::uint64_t length = 0;
    if (auto v = req.header("content-length")) {
        auto n = parse_content_length(*v);
        if (!n) return http_error(400, "bad length");
        // Refused before any more of the body is read, which bounds how far the buffer grows.
        if (*n > body_limit) return http_error(413, "body too large");
        length = *n;
    }
    std::string body = buf.substr(head_end + kHeadEnd.size());
    while (body.size() < length) {
        if (!bound_next_read(fd, deadline)) return http_error(408, "timed out");
        switch (read_chunk(fd, body)) {
            case ChunkRead::Closed: return http_error(400, "connection closed");
            case ChunkRead::Failed: return http_error(408, "timed out");
            case ChunkRead::Data: break;
        }
    }
    // A read may bring more bytes than Content-Length names; the surplus is dropped.
    body.resize(static_cast<std::size_t>(length));
    req.body = std::move(body);
    // req is a reference into parsed, so the body set above goes out with it.
    return parsed;
}

bool is_loopback_peer(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        // In host order the first octet is the top byte: 0x7F000001 shifted right by 24 gives 127.
        return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
    }
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        // Matches ::1 alone; an IPv4 loopback address mapped into IPv6 gives false.
        return IN6_IS_ADDR_LOOPBACK(&a.sin6_addr);
    }
    return false;
}

std::string_view http_reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

// The head is completed before its pointer goes into parts, since a later append could move the
// text. writev_all changes the iovec entries but only reads the bytes they point at, so casting
// const away leaves body unchanged.
void write_http_response(int fd, std::uint16_t status, std::string_view content_type, std::string_view body) {
    std::string head;
    head.reserve(160 + content_type.size());
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += http_reason_phrase(status);
    head += "\r\nContent-Type: ";
    head += content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(body.size());
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    // Head and body in one write: a second small write would wait for the peer's
    // acknowledgement of the first (Nagle), milliseconds on every answer.
    iovec parts[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    (void)writev_all(fd, parts, body.empty() ? 1 : 2);
}

}  // namespace vantle
