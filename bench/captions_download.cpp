// A 200 MB verified download over loopback TLS beside its peer, `curl -o` followed by
// `sha256sum` on the same server: the daemon hashes while it writes, so it should cost
// about what the transfer alone does. Each round runs both ways in turn and prints
// their ratio.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "util/sha256.h"
#include "web/download.h"
#include "web/test_hook.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;

// One loopback HTTPS server, built on first use, serves the same in-memory body to both
// contenders. Each round times the in-process download, then the shell commands, and adds each to
// its own sum; the ratio comes from those sums at the end. Failure travels as a value: a host that
// could not be set up keeps port 0, a failed transfer returns -1, and the benchmark turns either
// into a skip.
constexpr std::size_t kBytes = 200u * 1024 * 1024;

bool run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A TLS server on loopback for the trusted model host, with a CA made by openssl.
struct LoopbackModelHost {
    // Stays empty if no temporary folder could be made; it holds the keys, the certificates and
    // both downloaded files.
    fs::path dir;
    // The server thread reads this without a lock, so it must stay unchanged once listening
    // starts.
    std::string body;
    std::string digest;
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    LoopbackModelHost() {
        char tmpl[] = "/tmp/vantle-bench-dl-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        const std::string d = dir.string();
        // The stream is a temporary, so the file is flushed and closed before openssl reads it.
        std::ofstream(dir / "ext") << "subjectAltName=DNS:huggingface.co\nbasicConstraints=CA:FALSE\n";
        // The order matters: the last command signs the second's request with the first's CA, and
        // && stops at the first failure.
        const bool ok =
            run_quietly("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                        "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=BenchCA") &&
            run_quietly("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                        "/key.pem -out " + d + "/csr -subj /CN=huggingface.co") &&
            run_quietly("openssl x509 -req -in " + d + "/csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key " +
                        "-CAcreateserial -out " + d + "/cert.pem -days 2 -extfile " + d + "/ext");
        if (!ok) return;
        body.resize(kBytes);
        // Takes bits 13 to 20 of the product, so the bytes vary yet are the same in each run: i =
        // 1 gives 187, i = 2 gives 119.
        for (std::size_t i = 0; i < kBytes; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
        digest = sha256_hex(body);
        server = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        server->Get("/model", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(body.size(), "application/octet-stream",
                                     [this](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // Hands over at most 1 MiB per call; the library calls
                                         // again with a higher offset until the whole body is
                                         // sent.
                                         return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                     });
        });
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        web::TestNetwork hook;
        // The client keeps the real host name in its URL while connecting here; curl gets the same
        // effect from --connect-to and --cacert.
        hook.hosts["huggingface.co"] = "127.0.0.1:" + std::to_string(port);
        std::ifstream ca(dir / "ca.pem");
        hook.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});
        web::test_hook_testing::set(hook);
    }
    ~LoopbackModelHost() {
        // Stopping comes first, since join would otherwise wait for a listen loop that never ends.
        if (server) server->stop();
        if (thread.joinable()) thread.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool ready() const { return port > 0; }
};

LoopbackModelHost& host() {
    static LoopbackModelHost h;
    return h;
}

double verified_download_seconds(const web::HttpClient& client, LoopbackModelHost& h) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> cancel{false};
    auto r = web::download_verified_file(client, {"https://huggingface.co/model", h.digest, kBytes},
                                         h.dir / "daemon" / "model.bin", [](bool, unsigned) {}, cancel);
    if (!r.ok() || *r != web::DownloadOutcome::Completed) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double curl_and_sha256sum_seconds(LoopbackModelHost& h) {
    const std::string out = (h.dir / "curl.bin").string();
    const auto start = std::chrono::steady_clock::now();
    // The time includes starting a shell for each command. The digest is computed but not
    // compared, and -f makes an HTTP error count as failure.
    const bool ok = run_quietly("curl -sf --cacert " + (h.dir / "ca.pem").string() + " --connect-to huggingface.co:443:127.0.0.1:" +
                                std::to_string(h.port) + " -o " + out + " https://huggingface.co/model") &&
                    run_quietly("sha256sum " + out);
    if (!ok) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_VerifiedDownloadAgainstCurl(benchmark::State& state) {
    LoopbackModelHost& h = host();
    if (!h.ready()) {
        state.SkipWithError("no loopback TLS host (openssl)");
        return;
    }
    auto client = web::build_download_client();
    if (!client.ok()) {
        state.SkipWithError("no HTTP client");
        return;
    }
    double ours = 0, peer = 0;
    for (auto _ : state) {
        const double a = verified_download_seconds(*client, h);
        const double b = curl_and_sha256sum_seconds(h);
        if (a < 0 || b < 0) {
            state.SkipWithError("a download failed");
            return;
        }
        // Only our download becomes the reported time; curl's share shows up in the ratio alone.
        state.SetIterationTime(a);
        ours += a;
        peer += b;
    }
    // Sums are divided, not per-round ratios averaged: 3.0 s against 4.0 s gives 0.75, and below 1
    // means ours was faster.
    state.counters["ratio"] = peer > 0 ? ours / peer : 0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_VerifiedDownloadAgainstCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
