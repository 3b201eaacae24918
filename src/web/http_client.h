// The daemon's one HTTPS client (libcurl with OpenSSL). Every request that leaves the
// machine goes through it: the web service, storage, the game-fix catalog, webhooks,
// downloads.
//
// A client is a small value of settings; each `send` makes a fresh connection (a new
// easy handle), so calls on different threads never share anything, unless the client
// was made to keep its connections (`reusing_connections`). What it always
// does: the daemon's user agent, https only, no redirect followed (a caller that wants
// one follows it by hand, checking every hop), the total time-out of the client, the
// network test hook (`web/test_hook.h`), and a cap on the reply body enforced while
// reading: a declared length over the cap is refused before any of the body is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::web {

// "Vantle/0.7.51 (linux; <architecture>)", built once.
const std::string& daemon_user_agent();

// "404 Not Found", "503 Service Unavailable"; "<n> <unknown status code>" for a code
// without a registered reason phrase.
std::string status_text(int status);

// An error's text followed, for each cause (at most six), by ": " and the cause's text,
// skipping a cause the text built so far already contains.
std::string error_chain_text(std::string_view message, const std::vector<std::string>& causes);

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpResponse;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    // Sent as the request body when set (an empty body is still a body).
    std::optional<std::string> body;
    // A streamed body of exactly `body_length` bytes instead of `body` (uploads that
    // must not hold a whole file): asked for up to `max` more bytes into `out`, it
    // returns how many it gave (0 at the end), or none to stop the transfer
    // ("stopped"). The length is declared, so the body is never sent chunked.
    std::function<std::optional<std::size_t>(char* out, std::size_t max)> body_reader;
    std::uint64_t body_length = 0;
    // Starts the streamed body again from its first byte; false when it cannot. The
    // transport asks for it when a kept connection turns out closed after some of the
    // body went out, and sends the request again on a new one. Without it that call
    // fails instead.
    std::function<bool()> body_rewind;
    // Largest reply body accepted, in bytes.
    std::size_t max_body = 2 * 1024 * 1024;
    // When false, a status outside 200..299 ends the call at the end of the headers:
    // the reply comes back with its status and no body.
    bool read_error_body = true;
    // Streamed reply: each piece of the body goes here instead of into the reply
    // (the cap still counts); returning false stops the transfer ("stopped").
    std::function<bool(std::string_view piece)> on_body;
    // The final reply's status line and headers, once they are all in and before any
    // of its body; returning false stops the transfer ("stopped").
    std::function<bool(const HttpResponse& head)> on_head;
    // Progress of the upload and download (bytes so far, total or 0 when unknown);
    // returning false stops the transfer ("stopped").
    std::function<bool(std::uint64_t up, std::uint64_t up_total, std::uint64_t down,
                       std::uint64_t down_total)>
        on_progress;
};

struct HttpResponse {
    int status = 0;
    // Names as the server spelled them, in order.
    std::vector<HttpHeader> headers;
    std::string body;
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    bool success() const { return status >= 200 && status <= 299; }
};

struct HttpError {
    enum class Stage {
        Send,      // no reply arrived: connection, TLS, time-out, a refused address
        Body,      // the reply began but its body could not be read to its end
        TooLarge,  // the body is (or says it is) longer than the cap
        Stopped,   // the caller's on_body or on_progress said stop
    };
    Stage stage = Stage::Send;
    // The status when a reply began (0 for Send).
    int status = 0;
    // libcurl's message and its detail (`error_chain_text`).
    std::string text;
};

// A reply or the reason there is none.
class HttpResult {
public:
    HttpResult(HttpResponse r) : response_(std::move(r)) {}
    HttpResult(HttpError e) : error_(std::move(e)) {}
    bool ok() const { return response_.has_value(); }
    const HttpResponse& response() const { return *response_; }
    HttpResponse& response() { return *response_; }
    const HttpError& error() const { return *error_; }

private:
    std::optional<HttpResponse> response_;
    std::optional<HttpError> error_;
};

struct HttpClientOptions {
    // From the start of the connection to the last byte of the body; 0: none.
    std::chrono::milliseconds total_timeout{10'000};
    // Connection only (DNS, TCP and TLS); 0: libcurl's own.
    std::chrono::milliseconds connect_timeout{0};
    // Ends a transfer that moves no byte for this long; 0: none.
    std::chrono::milliseconds no_data_limit{0};
    // TCP keep-alive probes after this much idle time; 0: none.
    std::chrono::seconds tcp_keepalive{0};
};

class ConnectionCache;

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options) : options_(options) {}
    const HttpClientOptions& options() const { return options_; }
    // One request, to its end. Safe to call from any thread.
    HttpResult send(const HttpRequest& request) const;

    // A client with the same settings whose calls leave their connection open for the
    // next call to the same host, which takes it instead of paying a new TCP and TLS
    // handshake (the parts of a multipart upload), and resume an earlier TLS session
    // when a new connection is needed after all. The client and its copies share these
    // connections (from any thread); they close with the last copy.
    HttpClient reusing_connections() const;

private:
    HttpClientOptions options_;
    std::shared_ptr<ConnectionCache> connections_;
};

// The small client of the background fetchers: the daemon's user agent and a total
// time-out of 10 seconds, nothing else. None when libcurl cannot start.
std::optional<HttpClient> build_http_client();

// Any client with its own time-outs (the web service client, downloads); none when
// libcurl cannot start.
std::optional<HttpClient> make_http_client(HttpClientOptions options);

}  // namespace vantle::web
