// The account-share lookup behind `verify_share`, walking 50 pages of the account's
// clip list over loopback TLS (a new client per page, as the service requests do),
// beside 50 separate `curl` GETs of the same pages on the same server. Each round runs
// both in turn and prints their ratio; the goal is within 1.5x.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/event_sink.h"
#include "json/writer.h"
#include "platform/clock.h"
#include "web/auth_state.h"
#include "web/share_upload.h"
#include "web/test_hook.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

// One LoopbackService, started on first use, serves both sides of the comparison and installs a
// web test hook so that the lookup's requests reach it. Each round times one find_numeric_id call
// for a share that no page holds, then kPages curl processes. Both timing functions return
// seconds, or -1 on failure, which ends the run with an error. The hook must be in place before
// the first lookup, so the benchmark calls service() and checks ready() first.
constexpr int kPages = 50;

// Goes through the shell, so callers must quote special characters such as the ? in a URL. Only
// exit status 0 counts as success.
bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

class QuietSink final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
};

// The service's clip list on loopback TLS for "vantle.test", with a CA made by openssl.
struct LoopbackService {
    // Stays empty if mkdtemp fails; otherwise the destructor deletes it with the keys inside.
    fs::path dir;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Doubles as the success flag: an early return from the constructor leaves it 0, and ready()
    // is then false.
    int port = 0;

    LoopbackService() {
        char tmpl[] = "/tmp/vantle-bench-verify-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        const std::string d = dir.string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it.
        std::ofstream(dir / "ext") << "subjectAltName=DNS:vantle.test\nbasicConstraints=CA:FALSE\n";
        // The order matters: the CA comes first, then the server key and request, then the
        // certificate the CA signs from that request. The first failure stops the chain.
        const bool ok =
            run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                        "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=BenchCA") &&
            run_quietly("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                        "/key.pem -out " + d + "/csr -subj /CN=vantle.test") &&
            run_quietly("openssl x509 -req -in " + d + "/csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key " +
                        "-CAcreateserial -out " + d + "/cert.pem -days 2 -extfile " + d + "/ext");
        if (!ok) return;
        server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        // Page 7 answers with the single share_id "other7", so "gone" matches on no page and the
        // walk can't end early on a hit.
        server->Get("/api/me/clips", [](const httplib::Request& req, httplib::Response& res) {
            const int page = std::stoi(req.get_param_value("page"));
            const json::Json body = {{"data", {{{"id", page}, {"share_id", "other" + std::to_string(page)}}}},
                                     {"meta", {{"current_page", page}, {"last_page", kPages}}}};
            res.set_content(json::dump(body), "application/json");
        });
        // Binding before the thread starts means the port is known here, without waiting on the
        // thread.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        web::TestNetwork hook;
        // The name stays the one in the certificate while the connection goes to the loopback
        // port.
        hook.hosts["vantle.test"] = "127.0.0.1:" + std::to_string(port);
        hook.service_host = "vantle.test";
        std::ifstream ca(dir / "ca.pem");
        hook.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
        web::test_hook_testing::set(hook);
    }
    ~LoopbackService() {
        // stop() makes listen_after_bind return; without it the join would wait forever.
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool ready() const { return port > 0; }
};

LoopbackService& service() {
    static LoopbackService s;
    return s;
}

double lookup_seconds(web::AuthShared& auth, EventSink& sink) {
    const auto start = std::chrono::steady_clock::now();
    auto r = web::find_numeric_id(auth, sink, "gone");
    // A hit counts as a failure too, since the full walk would not have been measured.
    if (!r.ok() || r->has_value()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double curl_seconds(LoopbackService& s) {
    const auto start = std::chrono::steady_clock::now();
    for (int page = 1; page <= kPages; ++page) {
        if (!run_quietly("curl -sf --cacert " + (s.dir / "ca.pem").string() + " --connect-to vantle.test:443:127.0.0.1:" +
                         std::to_string(s.port) + " -H 'Authorization: Bearer a' -o /dev/null " +
                         "'https://vantle.test/api/me/clips?page=" + std::to_string(page) + "'"))
            return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VerifyShareLookupAgainstCurl(benchmark::State& state) {
    LoopbackService& s = service();
    if (!s.ready()) {
        state.SkipWithError("no loopback TLS service (openssl)");
        return;
    }
    web::AuthShared auth(web::SessionStorage{nullptr, std::nullopt, false}, platform::system_clock());
    auth.tokens = web::AuthTokens{"access-0", "refresh-0", web::DEFAULT_SCOPE, std::nullopt, 4'000'000'000};
    QuietSink sink;
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const double a = lookup_seconds(auth, sink);
        const double b = curl_seconds(s);
        if (a < 0 || b < 0) {
            state.SkipWithError("a lookup failed");
            return;
        }
        // Only the lookup is reported as iteration time; curl's time shows up in the ratio alone.
        state.SetIterationTime(a);
        ours += a;
        peer += b;
    }
    // A ratio of totals: 0.6 s against 0.5 s gives 1.2.
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
}
BENCHMARK(BM_VerifyShareLookupAgainstCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
