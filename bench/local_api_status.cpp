// Round trips of GET /v1/status on the local API with 1 and 16 parallel clients, each
// request on a fresh connection as overlays and tools send them. `refused` counts
// connections closed unanswered because 16 were already being served.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>

#include "core/event_sink.h"
#include "core/settings_record.h"
#include "core/state.h"
#include "integrations/local_api/server.h"

namespace {

using namespace vantle;

constexpr const char* kBenchToken = "abcdef0123456789abcdef0123456789";

class NullSink final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
};

// Leaves `sin_port` at zero, so `bind` lets the kernel choose a free loopback port and
// `getsockname` reads back which one. The port is no longer held once the socket closes, so
// another process can take it before the server binds; `server_port` therefore tries more than
// once.
std::uint16_t pick_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The server, started once for the whole program.
std::uint16_t server_port() {
    // Initialising a function-local static is thread-safe: of 16 benchmark threads arriving
    // together, one runs the lambda and the others wait for its port.
    static const std::uint16_t port = [] {
        // Without this, a write to a connection the other end has closed could kill the whole
        // process.
        std::signal(SIGPIPE, SIG_IGN);
        static auto sink = std::make_shared<NullSink>();
        Settings s = settings_default();
        s.local_api_enabled = true;
        s.streamer_mode_enabled = true;
        s.local_api_token = kBenchToken;
        static auto state = std::make_shared<SharedState>(s);
        for (int i = 0; i < 5; ++i) {
            const std::uint16_t p = pick_port();
            lock_or_recover(*state)->settings.local_api_port = p;
            local_api::start_local_api(sink, state);
            // An attempt counts only if the server reports the very port just picked; after five
            // misses the result is 0, which makes the benchmark skip.
            if (local_api::local_api_port() == p) return p;
        }
        return std::uint16_t{0};
    }();
    return port;
}

// One request and its whole answer; false when the connection was closed unanswered.
bool status_round_trip(std::uint16_t port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[2048];
        std::size_t total = 0;
        // Reads until the peer closes or an error occurs, so the time covers the whole answer and
        // the close.
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            // The first 12 bytes run through the status code, so an answer with another code, say
            // 401, also gives false.
            if (total == 0 && n >= 12) answered = std::string_view(buf, 12) == "HTTP/1.1 200";
            total += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    return answered;
}

void BM_StatusRoundTrip(benchmark::State& state) {
    const std::uint16_t port = server_port();
    if (port == 0) {
        state.SkipWithError("the local API did not start");
        return;
    }
    const std::string request = "GET /v1/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Bearer " + kBenchToken + "\r\n\r\n";
    std::int64_t refused = 0;
    for (auto _ : state)
        if (!status_round_trip(port, request)) ++refused;
    state.SetItemsProcessed(state.iterations());
    // `kAvgThreads` divides the sum over threads by their number: 16 threads with 3 refusals each
    // show 3, not 48.
    state.counters["refused"] = benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_StatusRoundTrip)->Threads(1)->UseRealTime();
// Clients mostly wait on the socket, which CPU time would leave out, hence wall-clock time.
BENCHMARK(BM_StatusRoundTrip)->Threads(16)->UseRealTime();

}  // namespace
