/*
 * Runs a loopback HTTP listener on its own thread and turns accepted posts into events. poll
 * drives it, starting, restarting or stopping the listener to match the context it is given. The
 * thread serves one connection at a time through gsi_serve_connection, which checks the post,
 * answers and then runs the rules. The two threads share the rule state, guarded by its mutex, and
 * two atomic flags: one asks the thread to stop, the other tells whether it is still accepting.
 */
#include "autoclip/sources/gsi_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "util/fd_io.h"
#include "util/loopback_http.h"
#include "util/text.h"

namespace vantle::autoclip {

using json::Json;
using namespace std::chrono_literals;

namespace {

void gsi_reply(int fd, std::uint16_t status, std::string_view body) {
    write_http_response(fd, status, "text/plain", body);
}

// Every byte compared, whatever the first difference.
bool same_token(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // XOR gives 0 for equal bytes and OR keeps a bit once it is set, so 'a' against 'c' leaves 2
    // in diff for good.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::uint64_t gsi_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_wall().time_since_epoch()).count();
    // A wall clock set before 1970 gives a negative count, which would wrap to a huge number if
    // cast.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Takes over listen_fd and closes it on the way out. The token, sink and shared pointers are its
// own copies, so it needs nothing from the GsiSource object itself.
void gsi_accept_loop(int listen_fd, std::uint16_t port, std::string token, std::shared_ptr<std::atomic<bool>> stop,
                     std::shared_ptr<std::atomic<bool>> listening, std::shared_ptr<GsiShared> state,
                     AutoEventSink sink) {
    while (!stop->load()) {
        pollfd p{listen_fd, POLLIN, 0};
        // The short timeout is what lets an idle thread notice the stop flag, as nothing else
        // wakes it.
        const int ready = ::poll(&p, 1, 50);
        if (ready <= 0) continue;  // nothing pending within 50 ms (or interrupted)
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection can vanish between poll and accept, which is no reason to wait. Other
            // errors, such as running out of descriptors, can leave it pending, and without the
            // sleep the loop would spin.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) std::this_thread::sleep_for(200ms);
            continue;
        }
        if (!is_loopback_peer(peer)) {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            continue;
        }
        // A peer that does not read its answer would otherwise block this thread, and with it the
        // later connections and the join in stop.
        timeval tv{2, 0};
        (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        gsi_serve_connection(fd, port, token, *state, sink);
        ::close(fd);
    }
    listening->store(false);
    ::close(listen_fd);
}

}  // namespace

void gsi_serve_connection(int fd, std::uint16_t port, const std::string& token, GsiShared& state,
                          const AutoEventSink& sink) {
    auto read = read_http_request(fd, kGsiBodyLimit);
    if (auto* e = std::get_if<HttpReadError>(&read)) {
        gsi_reply(fd, e->status, e->message);
        return;
    }
    const LoopbackRequest& req = std::get<LoopbackRequest>(read);
    // A web page in a browser can reach loopback too: it names another host or sends
    // an Origin.
    if (auto host = req.header("host")) {
        // The port is part of the match: on port 3000, "LOCALHOST:3000" passes and a bare
        // "localhost" does not.
        const std::string h = text::ascii_lower(*host);
        if (h != fmt::format("127.0.0.1:{}", port) && h != fmt::format("localhost:{}", port))
            return gsi_reply(fd, 403, "forbidden");
    }
    if (req.header("origin")) return gsi_reply(fd, 403, "forbidden");
    if (req.method != "POST") return gsi_reply(fd, 405, "post only");
    auto payload = json::parse_json(req.body);
    if (!payload.ok()) return gsi_reply(fd, 400, "not json");
    // The pointer narrows from the payload to its auth object and turns null at the first wrong
    // shape, so a payload without a usable token ends in the same 401 as a wrong one.
    const Json* auth = payload->is_object() ? &*payload : nullptr;
    if (auth) {
        auto it = auth->find("auth");
        auth = it != auth->end() && it->is_object() ? &*it : nullptr;
    }
    const Json* tok = nullptr;
    if (auth) {
        auto it = auth->find("token");
        if (it != auth->end() && it->is_string()) tok = &*it;
    }
    if (!tok || !same_token(tok->get_ref<const std::string&>(), token)) return gsi_reply(fd, 401, "wrong token");
    // Answered before the rules run, so the game does not wait for them or for the sink.
    gsi_reply(fd, 200, "");
    gsi_handle_payload(state, sink, *payload, gsi_wall_ms());
}

GsiSource::GsiSource(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

GsiSource::~GsiSource() { stop(); }

void GsiSource::reset_state() {
    // The accept thread may be applying a payload at this moment. The object is overwritten in
    // place because that thread holds the same shared pointer.
    std::lock_guard<std::mutex> lk(state_->mu);
    state_->state = GsiState{};
}

void GsiSource::poll(const AutoContext& ctx) {
    const std::uint8_t title = ctx.running();
    const bool wanted = ((title == Cs2 && ctx.title_on(Cs2)) || (title == Dota2 && ctx.title_on(Dota2))) &&
                        ctx.gsi_token && ctx.gsi_token->size() >= 16;
    const bool game = ctx.game && ctx.game->has_value();
    // A changed pid is a new game process. Totals remembered from the old one would be compared
    // with the new game's and give false events or hide real ones.
    if (game && (!game_seen_ || (*ctx.game)->pid != game_id_)) {
        game_seen_ = true;
        game_id_ = (*ctx.game)->pid;
        reset_state();
    } else if (!game && game_seen_) {
        game_seen_ = false;
        reset_state();
    }
    if (!running_ && !wanted) {
        // Forgetting the retry time lets the next wanted poll try at once instead of sitting out
        // an old delay.
        last_error_.reset();
        retry_at_.reset();
        return;
    }
    if (running_) {
        if (!wanted) {
            stop();
            last_error_.reset();
            retry_at_.reset();
            return;
        }
        // The thread works with its own copies of port and token, so a change to either needs a
        // new listener. start cleared retry_at_ when this one came up, so the restart happens
        // within the same poll.
        if (running_->port == ctx.gsi_port && running_->token == *ctx.gsi_token) return;
        stop();
    }
    if (retry_at_ && clock_->now() < *retry_at_) return;
    start(ctx);
}

void GsiSource::start(const AutoContext& ctx) {
    const std::uint16_t port = ctx.gsi_port;
    auto fail = [&](std::string text) {
        write_log_line("autoclip: GSI listener failed: " + text);
        last_error_ = std::move(text);
        // poll may come round often; this limits the attempts and their log lines to one in 10
        // seconds.
        retry_at_ = clock_->now() + 10s;
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Port {} is not available: {}", port, errno_text(errno)));
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(fmt::format("Port {} is not available: {}", port, errno_text(err)));
    }
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto listening = std::make_shared<std::atomic<bool>>(true);
    auto t = spawn_named_thread("autoclip-gsi", [fd, port, token = *ctx.gsi_token, stop_flag, listening,
                                                 state = state_, sink = ctx.sink] {
        gsi_accept_loop(fd, port, token, stop_flag, listening, state, sink);
    });
    // Without a thread to take it over, the socket still has to be closed here.
    if (!t.ok()) {
        ::close(fd);
        return fail(t.error());
    }
    write_log_line(fmt::format("autoclip: GSI listener on 127.0.0.1:{}", port));
    running_ = Running{std::move(*t), stop_flag, listening, port, *ctx.gsi_token};
    last_error_.reset();
    retry_at_.reset();
}

void GsiSource::stop() {
    if (!running_) return;
    Running r = std::move(*running_);
    running_.reset();
    r.stop->store(true);
    // Waits for a connection being served as well as for the poll timeout. The thread closes the
    // socket before it ends, so the same port can be bound again after this.
    r.thread.join();
    write_log_line("autoclip: GSI listener stopped");
}

void GsiSource::status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) {
    const bool listening = running_ && running_->listening->load();
    GsiTitleStatus cs2, dota;
    {
        // Copied under the lock and formatted after it, so the accept thread is held up only
        // briefly.
        std::lock_guard<std::mutex> lk(state_->mu);
        cs2 = state_->state.cs2;
        dota = state_->state.dota2;
    }
    for (const auto& [title, st] : {std::pair{std::uint8_t{Cs2}, cs2}, std::pair{std::uint8_t{Dota2}, dota}}) {
        SourceStatus& s = next_status_entry(out, used, title);
        s.member("listening") = StatusMember::flag("listening", listening);
        s.member("port") = running_ ? StatusMember::number("port", running_->port) : StatusMember::null("port");
        // A post stamped later than now_ms counts as age 0 instead of wrapping. At 100000, a last
        // post at 60000 is 40000 old and counts as receiving; one at 50000 does not.
        const std::uint64_t age = now_ms > st.last_received_ms ? now_ms - st.last_received_ms : 0;
        s.member("receiving") = StatusMember::flag("receiving", st.received && age < kGsiReceivingMs);
        s.member("local_seen") = StatusMember::flag("local_seen", st.local_seen);
        StatusMember& err = s.member("error");
        if (last_error_) {
            err.kind = StatusMember::Kind::Text;
            err.text = *last_error_;
        } else {
            err.kind = StatusMember::Kind::Null;
        }
    }
}

}  // namespace vantle::autoclip
