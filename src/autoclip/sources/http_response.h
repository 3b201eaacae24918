// The small HTTP/1.1 response reader of the game interfaces the auto-clip sources ask
// (League of Legends over TLS, War Thunder in the clear): the request asks the server to
// close the connection, so the whole reply is in hand; a chunked body is decoded,
// `Content-Length` is not needed. Also the port rule those sources share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::autoclip {

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

// Errors: "no end of headers", "headers are not text", "no status line",
// "cut-off chunk size", "bad chunk size", "cut-off chunk".
Result<HttpResponse> parse_http_response(std::string_view bytes);

// A decimal unsigned 16-bit number (the whole text, an optional leading '+'); none for
// anything else.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// The environment variable read as `parse_port_text`, else `fallback`.
std::uint16_t port_from_env(const char* name, std::uint16_t fallback);

}  // namespace vantle::autoclip
