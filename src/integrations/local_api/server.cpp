/*
 * Runs one loopback HTTP listener and answers a single request per connection. start_local_api
 * stops a server that no longer matches the settings, binds the port and starts the accept thread.
 * That thread hands accepted connections to detached threads, which read the request, check it and
 * route it. They share the stop flag, token and state through LocalApiContext, while a
 * mutex-guarded slot remembers the running server. An old server is fully stopped before a new
 * listener is bound.
 */
#include "integrations/local_api/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/services.h"
#include "integrations/local_api/event_streams.h"
#include "integrations/local_api/overlay_page.h"
#include "json/writer.h"
#include "pipeline/save.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::local_api {

using json::Json;
using namespace std::chrono_literals;

namespace {

struct LocalApiServer {
    std::string token;
    std::shared_ptr<std::atomic<bool>> stop;
    Thread thread;
    std::uint16_t port = 0;
};

struct ServerSlot {
    std::mutex mu;
    std::optional<LocalApiServer> server;
};
ServerSlot& slot() {
    static ServerSlot s;
    return s;
}

// Raised by the accept loop before a connection thread starts, lowered when its handler ends or
// when the thread could not be started. It spans servers, so threads left from a stopped one still
// count.
std::atomic<int> g_in_flight{0};

// Every byte compared, whatever the first difference.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences gather in `diff` with no early exit: for "ab" and "ac" the last bytes, 0x62 and
    // 0x63, leave 1, so the result is false.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The token a request presents: a Bearer header, else the first `token=` of the query.
std::optional<std::string> presented_token(const LoopbackRequest& req) {
    // A Bearer header wins even when its token is empty or wrong; the query is then not looked at.
    // Any other scheme falls through to the query.
    if (auto auth = req.header("authorization"); auth && auth->size() >= 7) {
        const std::string_view scheme = auth->substr(0, 7);
        if (scheme == "Bearer " || scheme == "bearer ") return std::string(auth->substr(7));
    }
    // The overlay page sends its token this way. The first `token=` part decides: if it does not
    // decode to valid UTF-8, later ones are not tried.
    for (std::string_view part : text::split(req.query, '&')) {
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos || part.substr(0, eq) != "token") continue;
        std::string value = text::percent_decode_lenient(part.substr(eq + 1));
        if (!text::is_valid_utf8(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// Makes a throwaway connection so that the accept loop's poll returns at once. A failure here only
// costs time, as that poll gives up after 50 ms by itself and the loop rereads the flag.
void wake_accept_loop(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 500);
    }
    ::close(fd);
}

// The flag must be set before the wake-up, or the loop could take the connection and go on. The
// join ends with the listener closed, which frees the port for a successor; connection threads are
// detached and are not waited for.
void stop_server(LocalApiServer& server) {
    server.stop->store(true);
    wake_accept_loop(server.port);
    server.thread.join();
    close_event_streams();
}

void emit_state(const SinkHandle& sink, Json payload) { (void)sink->emit("local-api-state", payload); }

// Counts a connection out however its handler ends.
struct InFlight {
    ~InFlight() { g_in_flight.fetch_sub(1); }
};

void route(const std::shared_ptr<LocalApiContext>& ctx, int fd, const LoopbackRequest& req, bool& handed_off) {
    const std::string& m = req.method;
    const std::string& p = req.path;
    const bool known = p == "/v1/status" || p == "/v1/events" || p == "/overlay" || p == "/v1/save" ||
                       p == "/v1/marker";
    // The path is judged before the method: an unknown path gives 404 whatever the method, while
    // POST on /overlay reaches the end and gives 405.
    if (!known) return write_json_response(fd, 404, Json{{"error", "not found"}});
    if (m == "GET" && p == "/v1/status") return write_json_response(fd, 200, local_api_status(*ctx->state));
    if (m == "GET" && p == "/v1/events") {
        // Set before the call because the stream closes the socket itself; a second close by the
        // caller could hit a descriptor number already reused by another thread.
        handed_off = true;
        return serve_event_stream(fd, ctx->stop);
    }
    if (m == "GET" && p == "/overlay")
        return write_http_response(fd, 200, "text/html; charset=utf-8", overlay_page_html());
    if (m == "POST" && p == "/v1/save") {
        // A missing or malformed length does not refuse the save; the request goes on with no
        // length given.
        const auto seconds = save_request_seconds(req.body);
        bool capturing = false;
        {
            // The lock covers only this read, so it is released before the save is requested with
            // the same state and before a reply is written.
            auto g = lock_or_recover(*ctx->state);
            capturing = g->status == StatusName::Capturing;
        }
        if (!capturing) return write_json_response(fd, 409, Json{{"error", "not recording"}});
        (void)request_clip_save(ctx->sink, ctx->state, seconds, nullptr, false, std::nullopt, false);
        return write_json_response(fd, 202, Json{{"ok", true}});
    }
    if (m == "POST" && p == "/v1/marker") {
        auto marked = services().streaming->streamer_request_marker(kMarkerSourceManual);
        if (!marked.ok()) return write_json_response(fd, 409, Json{{"error", marked.error()}});
        return write_json_response(fd, 202, Json{{"ok", true}});
    }
    write_json_response(fd, 405, Json{{"error", "method not allowed"}});
}

std::atomic<long long> request_limit_ms{kLocalApiRequestLimit.count()};

}  // namespace

std::optional<Refusal> check_local_api_request(const LoopbackRequest& req, std::uint16_t port,
                                               std::string_view token) {
    const auto host = req.header("host");
    const std::string h = host ? text::ascii_lower(*host) : std::string();
    // The port must be in the header too: on port 4321, "LOCALHOST:4321" passes after lowering and
    // plain "localhost" is refused.
    if (!host || (h != fmt::format("127.0.0.1:{}", port) && h != fmt::format("localhost:{}", port)))
        return Refusal{403, "wrong host"};
    // A request without Origin passes, since programs outside a browser usually send none; the
    // token check below still applies.
    if (auto origin = req.header("origin")) {
        const std::string o = text::ascii_lower(*origin);
        if (o != fmt::format("http://127.0.0.1:{}", port) && o != fmt::format("http://localhost:{}", port))
            return Refusal{403, "foreign origin"};
    }
    const auto presented = presented_token(req);
    if (!presented || !same_token(*presented, token)) return Refusal{401, "missing or wrong token"};
    return std::nullopt;
}

Json local_api_status(SharedState& state) {
    auto g = lock_or_recover(state);
    Json j = Json::object();
    j["buffer_seconds"] = g->settings.buffer_seconds;
    j["game"] = g->game ? Json(g->game->name) : Json(nullptr);
    j["status"] = status_name_text(g->status);
    j["streamer_mode"] = g->settings.streamer_mode_enabled;
    return j;
}

std::optional<std::uint32_t> save_request_seconds(std::string_view body) {
    auto parsed = json::parse_json(body);
    if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("seconds");
    if (it == parsed->end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
    // An integer may be held signed or unsigned; a negative one must be turned away before the
    // cast below would make it a huge length.
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
    const std::uint64_t n = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                    : static_cast<std::uint64_t>(it->get<std::int64_t>());
    // Clamped while still 64 bits wide: 0 becomes 1 and 4294967297 becomes 3600, where narrowing
    // first would have left 1.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 3600));
}

void write_json_response(int fd, std::uint16_t status, const Json& value) {
    write_http_response(fd, status, "application/json", json::dump(value));
}

void handle_local_api_connection(const std::shared_ptr<LocalApiContext>& ctx, int fd) {
    InFlight counted;
    bool handed_off = false;
    auto read = read_http_request(fd, kLocalApiBodyLimit, std::chrono::milliseconds(request_limit_ms.load()));
    if (auto* e = std::get_if<HttpReadError>(&read)) {
        write_json_response(fd, e->status, Json{{"error", e->message}});
    } else {
        const LoopbackRequest& req = std::get<LoopbackRequest>(read);
        if (auto refused = check_local_api_request(req, ctx->port, ctx->token))
            write_json_response(fd, refused->status, Json{{"error", refused->error}});
        else
            route(ctx, fd, req, handed_off);
    }
    if (!handed_off) ::close(fd);
}

void local_api_accept_loop(std::shared_ptr<LocalApiContext> ctx, int listen_fd) {
    while (!ctx->stop->load()) {
        pollfd p{listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // The listener is non-blocking, so a client that leaves between poll and accept yields an
        // error here and not a stuck thread.
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // An error such as running out of descriptors leaves the connection waiting, so poll
            // would return at once again; the pause keeps the loop from spinning.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::this_thread::sleep_for(200ms);
            continue;
        }
        // The connection may be the wake-up from stop_server.
        if (ctx->stop->load()) {
            ::close(fd);
            break;
        }
        // An open event stream occupies its thread and so counts towards this limit.
        if (!is_loopback_peer(peer) || g_in_flight.load() >= kMaxLocalApiConnections) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
        }
        // A client that stops reading must not hold its thread in a write for ever.
        timeval tv{5, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Counted before the thread starts, because a quick handler could otherwise count itself
        // out first. If the spawn fails no handler runs, so the count is taken back below.
        g_in_flight.fetch_add(1);
        auto t = spawn_named_thread("vantle-localapi-conn", [ctx, fd] { handle_local_api_connection(ctx, fd); });
        if (!t.ok()) {
            g_in_flight.fetch_sub(1);
            ::close(fd);
            continue;
        }
        t->detach();
    }
    ::close(listen_fd);
}

int local_api_connections_in_flight() { return g_in_flight.load(); }

std::optional<std::uint16_t> local_api_port() {
    auto& s = slot();
    std::lock_guard<std::mutex> lk(s.mu);
    if (!s.server) return std::nullopt;
    return s.server->port;
}

void start_local_api(const SinkHandle& sink, const StateHandle& state) {
    bool enabled = false;
    std::uint32_t port_setting = 0;
    std::string token;
    {
        auto g = lock_or_recover(*state);
        enabled = g->settings.local_api_enabled && g->settings.streamer_mode_enabled;
        port_setting = g->settings.local_api_port;
        token = g->settings.local_api_token;
    }
    // A token of 15 bytes keeps the server off, one of 16 lets it run.
    const bool should_run = enabled && token.size() > 15;
    // Out-of-range settings move to the nearest bound, 80 to 1024 and 70000 to 65535; the clamped
    // value is what is compared and bound.
    const auto port = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(port_setting, 1024, 65535));

    std::optional<LocalApiServer> old;
    {
        auto& s = slot();
        std::lock_guard<std::mutex> lk(s.mu);
        if (!s.server && !should_run) return;
        if (s.server && should_run && s.server->port == port && s.server->token == token) return;
        old.swap(s.server);
    }
    // Stopped outside the lock, since the join takes time, and before the bind, since a changed
    // token alone reuses the same port.
    if (old) stop_server(*old);

    if (!should_run) {
        if (old) emit_state(sink, Json{{"state", "off"}});
        return;
    }
    auto fail = [&](int err) {
        write_log_line(fmt::format("localapi: could not listen on 127.0.0.1:{}: {}", port, errno_text(err)));
        emit_state(sink, Json{{"state", "failed"},
                              {"port", port},
                              {"message", fmt::format("Port {} is not available: {}", port, errno_text(err))}});
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    // Lets the port be bound again while closed connections of an earlier server linger in
    // TIME_WAIT.
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(err);
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto ctx = std::make_shared<LocalApiContext>();
    ctx->token = token;
    ctx->sink = sink;
    ctx->state = state;
    ctx->stop = std::make_shared<std::atomic<bool>>(false);
    ctx->port = port;
    auto t = spawn_named_thread("vantle-localapi", [ctx, fd] { local_api_accept_loop(ctx, fd); });
    if (!t.ok()) {
        ::close(fd);
        write_log_line("localapi: could not start: " + t.error());
        emit_state(sink, Json{{"state", "failed"}, {"port", port}, {"message", t.error()}});
        return;
    }
    write_log_line(fmt::format("localapi: listening on 127.0.0.1:{}", port));
    emit_state(sink, Json{{"state", "on"}, {"port", port}});
    auto& s = slot();
    std::lock_guard<std::mutex> lk(s.mu);
    s.server = LocalApiServer{token, ctx->stop, std::move(*t), port};
}

namespace testing_hooks {
void set_request_limit(std::chrono::milliseconds limit) { request_limit_ms = limit.count(); }
void reset_request_limit() { request_limit_ms = kLocalApiRequestLimit.count(); }
}  // namespace testing_hooks

}  // namespace vantle::local_api
