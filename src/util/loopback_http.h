// One HTTP/1.1 request reader and one response writer for the daemon's small loopback
// servers (the local API and the game-state listener). One request per connection,
// `Content-Length` bodies only; no chunked coding, keep-alive or pipelining. Neither
// routine knows routes, tokens or JSON, and neither closes the socket.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantle {

// A request as the loopback servers (game-state listener, local API) received it.
struct LoopbackRequest {
    std::string method;   // as sent, never empty
    std::string path;     // the target before the first '?', begins with '/'
    std::string query;    // the raw target after the first '?'
    // Arrival order; names trimmed and ASCII lower-cased, values trimmed, duplicates kept.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;     // exactly Content-Length bytes

    // The value of the first header with that (lower-case) name.
    std::optional<std::string_view> header(std::string_view lower_name) const;
};

// A failed read: the status and the short lower-case message the caller answers with.
struct HttpReadError {
    std::uint16_t status = 400;
    std::string message;
};

inline constexpr int kHttpReceiveTimeoutSeconds = 5;
inline constexpr std::size_t kHttpReadChunk = 1024;
inline constexpr std::size_t kHttpHeadLimit = 16384;

// Reads one request from a connected socket, after setting its receive time-out to 5 s
// (left set). `body_limit`: the largest Content-Length accepted. `whole_limit`, when not
// zero, bounds the whole request as well ("timed out"), so a client that trickles a
// byte every few seconds cannot hold a connection for long.
std::variant<LoopbackRequest, HttpReadError> read_http_request(int fd, std::size_t body_limit,
                                                               std::chrono::milliseconds whole_limit = {});

// Whether a peer address is on this machine: IPv4 127.0.0.0/8 or IPv6 ::1.
bool is_loopback_peer(const sockaddr_storage& addr);

// Parses a complete request head (the bytes before CR LF CR LF); the body is not read.
// Also the reader's own step, kept apart for tests.
std::variant<LoopbackRequest, HttpReadError> parse_http_head(std::string_view head);

// "OK", "Not Found", ... ; "Error" for a status without its own phrase.
std::string_view http_reason_phrase(std::uint16_t status);

// Writes one whole response: the head (status line and five fixed headers) and the
// body. Write failures are ignored: every caller closes the connection next.
void write_http_response(int fd, std::uint16_t status, std::string_view content_type, std::string_view body);

}  // namespace vantle
