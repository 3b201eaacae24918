// Automatic clipping's two steady costs: one game-state post end to end (accept, read,
// checks, parse, rules) beside a bare JSON parse of the same body, which is the floor
// (GsiPostBesideFloors times the post, the bare connection and the parse in turn and
// prints the ratios); and an idle engine turn, which must allocate nothing (the turn
// runs five times a second for as long as automatic clipping is on).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "autoclip/engine.h"
#include "autoclip/sources/gsi_listener.h"
#include "json/reader.h"

// The counting operator new below hands out malloc'd memory and its delete frees it;
// g++ 12 cannot see that the pair matches once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vantle::autoclip {
namespace {

const std::string kToken = "0123456789abcdefghij";

std::string bench_body() {
    json::Json p = json::Json::parse(R"({"provider":{"name":"Counter-Strike: Global Offensive","appid":730,"version":14000,
        "steamid":"76561198000000001","timestamp":1700000000},"map":{"mode":"competitive","name":"de_dust2","phase":"live",
        "round":7,"team_ct":{"score":4,"consecutive_round_losses":0,"timeouts_remaining":1,"matches_won_this_series":0},
        "team_t":{"score":3,"consecutive_round_losses":1,"timeouts_remaining":1,"matches_won_this_series":0},
        "num_matches_to_win_series":0},"round":{"phase":"live"},"player":{"steamid":"76561198000000001","name":"player",
        "observer_slot":1,"team":"CT","activity":"playing","match_stats":{"kills":9,"assists":2,"deaths":5,"mvps":2,"score":24},
        "state":{"health":100,"armor":100,"helmet":true,"flashed":0,"smoked":0,"burning":0,"money":3400,"round_kills":1,
        "round_killhs":0,"equip_value":4700},"weapons":{"weapon_0":{"name":"weapon_knife","paintkit":"default","type":"Knife",
        "state":"holstered"},"weapon_1":{"name":"weapon_m4a1","paintkit":"default","type":"Rifle","ammo_clip":20,
        "ammo_clip_max":20,"ammo_reserve":80,"state":"active"},"weapon_2":{"name":"weapon_hegrenade","paintkit":"default",
        "type":"Grenade","ammo_reserve":1,"state":"holstered"}}}})");
    p["auth"] = {{"token", kToken}};
    return p.dump();
}

// A listening socket on a free loopback port; `a` gets its address.
int bench_listener(sockaddr_in& a) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 16);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    return lfd;
}

void BM_GsiPost(benchmark::State& state) {
    ::signal(SIGPIPE, SIG_IGN);
    sockaddr_in a{};
    const int lfd = bench_listener(a);
    const std::uint16_t port = ntohs(a.sin_port);
    const std::string body = bench_body();
    const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    GsiShared shared;
    AutoEventSink sink;  // no engine: events are dropped
    char buf[512];
    for (auto _ : state) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::send(c, req.data(), req.size(), MSG_NOSIGNAL);
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        gsi_serve_connection(s, port, kToken, shared, sink);
        ::close(s);
        benchmark::DoNotOptimize(::recv(c, buf, sizeof buf, 0));
        ::close(c);
    }
    ::close(lfd);
}
BENCHMARK(BM_GsiPost);

// The same connection and bytes with nothing done to them: what the kernel's loopback
// handshake costs on its own, apart from the reader, the checks and the rules.
void BM_LoopbackConnectionOnly(benchmark::State& state) {
    sockaddr_in a{};
    const int lfd = bench_listener(a);
    const std::string body = bench_body();
    const std::string req = "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string in(4096, '\0');
    char buf[512];
    for (auto _ : state) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::send(c, req.data(), req.size(), MSG_NOSIGNAL);
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        benchmark::DoNotOptimize(::recv(s, in.data(), in.size(), 0));
        (void)::send(s, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
        ::close(s);
        benchmark::DoNotOptimize(::recv(c, buf, sizeof buf, 0));
        ::close(c);
    }
    ::close(lfd);
}
BENCHMARK(BM_LoopbackConnectionOnly);

void BM_GsiBodyParseFloor(benchmark::State& state) {
    const std::string body = bench_body();
    for (auto _ : state) {
        auto v = json::parse_json(body);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_GsiBodyParseFloor);

// The three above timed in turn within each iteration (their order rotating), in this
// thread's processor time (its system calls included, the time it waited for a core
// left out), so the figures compare on the same busy machine at the same moments:
// `post_us`, `loopback_us`, `parse_us` each, `ratio` the daemon's own work (the post
// less the bare connection) over the parse, `ratio_total` the whole post over the bare
// connection and the parse together.
void BM_GsiPostBesideFloors(benchmark::State& state) {
    const auto cpu_now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    ::signal(SIGPIPE, SIG_IGN);
    sockaddr_in a{};
    const int lfd = bench_listener(a);
    const std::uint16_t port = ntohs(a.sin_port);
    const std::string body = bench_body();
    const std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    GsiShared shared;
    AutoEventSink sink;  // no engine: events are dropped
    char buf[512];
    std::string in(4096, '\0');
    const auto post = [&] {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::send(c, req.data(), req.size(), MSG_NOSIGNAL);
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        gsi_serve_connection(s, port, kToken, shared, sink);
        ::close(s);
        benchmark::DoNotOptimize(::recv(c, buf, sizeof buf, 0));
        ::close(c);
    };
    const auto loopback = [&] {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        (void)::send(c, req.data(), req.size(), MSG_NOSIGNAL);
        const int s = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        benchmark::DoNotOptimize(::recv(s, in.data(), in.size(), 0));
        (void)::send(s, "HTTP/1.1 200 OK\r\n\r\n", 19, MSG_NOSIGNAL);
        ::close(s);
        benchmark::DoNotOptimize(::recv(c, buf, sizeof buf, 0));
        ::close(c);
    };
    const auto parse = [&] {
        auto v = json::parse_json(body);
        benchmark::DoNotOptimize(v);
    };
    std::chrono::nanoseconds spent[3]{};
    std::uint64_t turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) {
            const int which = static_cast<int>((turn + k) % 3);
            const auto t0 = cpu_now();
            if (which == 0) post();
            else if (which == 1) loopback();
            else parse();
            spent[which] += cpu_now() - t0;
        }
        ++turn;
    }
    ::close(lfd);
    const double n = double(state.iterations()) * 1000.0;
    const double post_us = double(spent[0].count()) / n, loop_us = double(spent[1].count()) / n,
                 parse_us = double(spent[2].count()) / n;
    state.counters["post_us"] = post_us;
    state.counters["loopback_us"] = loop_us;
    state.counters["parse_us"] = parse_us;
    if (parse_us > 0) {
        state.counters["ratio"] = (post_us - loop_us) / parse_us;
        state.counters["ratio_total"] = post_us / (loop_us + parse_us);
    }
}
BENCHMARK(BM_GsiPostBesideFloors);

void BM_EngineIdleTurn(benchmark::State& state) {
    Settings s;
    s.auto_clips_enabled = true;
    s.auto_clips_cs2 = true;
    EngineParts parts;
    parts.state = std::make_shared<SharedState>(std::move(s));
    parts.clock = platform::system_clock();
    Engine engine(std::move(parts), std::make_shared<EngineChannel>(), std::make_shared<EngineStatusBox>());
    const std::vector<EngineMessage> none;
    for (int i = 0; i < 3; ++i) engine.turn(none);  // warm: storage the turns reuse
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) engine.turn(none);
    state.counters["allocs_per_turn"] =
        static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
    // The turn's CPU time times five is the idle engine's CPU per second.
}
BENCHMARK(BM_EngineIdleTurn);

}  // namespace
}  // namespace vantle::autoclip
