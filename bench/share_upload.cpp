// A 1 GiB clip shared to the loopback fake storage over TLS: the daemon's single PUT
// (`upload_single_put`) and its multipart upload (`upload_multipart`, 16 MiB parts)
// beside the curl program's `curl -T` of the same file to the same fake, the three in
// turn within each round (their order turning round by round). The fake reads each
// PUT's body as it arrives, counting and hashing it, never keeping it, sends its
// replies at once (TCP_NODELAY) and keeps a connection for up to 100 requests, as a
// real storage service does.
//
// Counters: each one's median MiB/s, the medians of the rounds' ratios of curl's time
// to ours (`single_vs_curl`, `multipart_vs_curl`: 1.0 is curl's speed, the goal is at
// least 0.9), the progress events per upload and the bytes per event, and the peak
// resident memory of this process during each of our uploads above what it held just
// before (`*_peak_mib`: the goal is at most one part plus 64 MiB), and the time from
// the storage's answer to a part to the next part's first slice (`part_turn_ms`: the
// client's own cost per part, where a new connection per part showed).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/child_job.h"
#include "platform/clock.h"
#include "util/sha256.h"
#include "web/auth_state.h"
#include "web/fake_service.h"
#include "web/memory_secret_store.h"
#include "web/share_upload.h"

namespace {

namespace fs = std::filesystem;
using namespace vantle;
using namespace vantle::testing;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 1024 * kMiB;
constexpr std::uint64_t kPart = 16 * kMiB;
constexpr const char* kQuery =
    "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=TESTKEY%2F20260101%2Fauto%2Fs3%2Faws4_request"
    "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host%3Bx-amz-acl"
    "&x-amz-acl=public-read&X-Amz-Signature=0abcdef";

// Counts the progress events and the other events, and keeps when each progress event
// came with its `uploaded` (room kept ahead for every upload, so nothing is allocated
// while one runs).
class CountingSink final : public EventSink {
public:
    CountingSink() { told.reserve(2 * (kSize / (256 * 1024)) + 16); }
    Status emit(std::string_view name, const json::Json& payload) override {
        (name == "share-progress" ? progress : other).fetch_add(1);
        if (name == "share-progress" && told.size() < told.capacity())
            told.emplace_back(std::chrono::steady_clock::now(), payload["uploaded"].get<std::uint64_t>());
        return Ok();
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> told;
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
    std::atomic<std::uint64_t> progress{0}, other{0};
};

// This process's resident memory now and at its peak since the last reset, in bytes.
std::uint64_t status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
    return 0;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Ground {
    fs::path dir, clip;
    FakeService service{FakeServiceOptions{.no_delay = true, .keep_alive_requests = 100}};
    CountingSink sink;
    std::shared_ptr<web::AuthShared> auth;
    std::string clip_sha;
    std::atomic<std::uint64_t> refused{0}, wrong_bytes{0};
    // When the storage answered each part of the running multipart upload.
    std::mutex replies_mu;
    std::vector<std::chrono::steady_clock::time_point> part_replies;

    Ground() {
        part_replies.reserve(kSize / kPart);
        char tmpl[] = "/tmp/vantle-bench-upload-XXXXXX";
        dir = ::mkdtemp(tmpl);
        // The clip: zeros with a marker at each end and in the middle, written sparse
        // (both uploaders read the very same file).
        clip = dir / "clip.mp4";
        std::ofstream(clip, std::ios::binary).close();
        fs::resize_file(clip, kSize);
        FILE* f = std::fopen(clip.c_str(), "r+b");
        std::fputs("head", f);
        std::fseek(f, long(kSize / 2), SEEK_SET);
        std::fputs("middle", f);
        std::fseek(f, long(kSize - 4), SEEK_SET);
        std::fputs("tail", f);
        std::fclose(f);
        clip_sha = file_sha256();

        ::setenv("VANTLE_R2_ACCOUNT_HOST", "storage.test", 1);
        service.use_in_process();
        // The storage's checks of each PUT, as the fake storage of the tests makes them.
        service.on_streamed_put([this](const FakeRequest& req, const StreamedBody& body) {
            if (req.header("content-length") != std::to_string(body.bytes) ||
                req.header("content-type") != "video/mp4" || req.header("x-amz-acl") != "public-read" ||
                !req.header("transfer-encoding").empty()) {
                refused.fetch_add(1);
                return FakeReply{403, "<Error><Code>SignatureDoesNotMatch</Code></Error>"};
            }
            // A whole upload must carry the clip's bytes, a part its share of them.
            const bool whole = req.path != "/streamed/part";
            if (!whole) {
                std::lock_guard lk(replies_mu);
                if (part_replies.size() < part_replies.capacity()) part_replies.push_back(std::chrono::steady_clock::now());
            }
            if (whole ? body.sha256 != clip_sha : body.bytes != kPart) wrong_bytes.fetch_add(1);
            FakeReply ok{200, ""};
            ok.headers.emplace_back("ETag", "\"" + body.sha256.substr(0, 32) + "\"");
            return ok;
        });
        const std::string base = "https://storage.test/streamed/";
        service.respond("POST", "/api/clips/upload-url", [base](const FakeRequest&) {
            const json::Json a = {{"upload_url", base + "single?" + kQuery}, {"object_key", "clips/s.mp4"}, {"share_id", "sh1"}};
            return FakeReply{200, json::dump(a)};
        });
        service.respond("POST", "/api/clips/multipart/start", [base](const FakeRequest&) {
            json::Json parts = json::Json::array();
            for (std::uint64_t n = 1; n <= kSize / kPart; ++n)
                parts.push_back({{"part_number", n}, {"url", base + "part?" + kQuery + "&partNumber=" + std::to_string(n) + "&uploadId=up1"}});
            const json::Json a = {{"share_id", "sh2"}, {"object_key", "clips/m.mp4"}, {"upload_id", "up1"},
                                  {"part_size", kPart}, {"parts", parts}};
            return FakeReply{200, json::dump(a)};
        });
        service.reply("POST", "/api/clips/multipart/complete", FakeReply{200, "{}"});

        auth = std::make_shared<web::AuthShared>(
            web::SessionStorage{std::make_shared<MemorySecretStore>(), dir / "config", false},
            std::make_shared<platform::ManualClock>());
        const web::User ann{42, "Ann", "", std::nullopt, "ann"};
        auth->tokens = web::AuthTokens{"access-0", "refresh-0", web::DEFAULT_SCOPE, ann, 0};
        auth->tokens->expires_at = web::auth_unix_now(*auth) + 3600;
        auth->state = web::AuthState::authenticated(ann);
    }
    ~Ground() {
        web::test_hook_testing::set(std::nullopt);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string file_sha256() const {
        Sha256 h;
        std::ifstream in(clip, std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (in) {
            in.read(buf.data(), std::streamsize(buf.size()));
            h.update(std::string_view(buf.data(), std::size_t(in.gcount())));
        }
        return digest_hex(h.finish());
    }

    // The client's own cost at each part boundary, in milliseconds: the median time from
    // the storage's answer to a part to the next part's first slice being handed over
    // (reading the answer, the next request, the first slice read).
    double part_turn_ms() {
        std::lock_guard lk(replies_mu);
        std::vector<double> turns;
        for (const auto& [when, uploaded] : sink.told) {
            const std::uint64_t part = (uploaded - 1) / kPart;  // 0-based
            if (uploaded - 1 != part * kPart + 256 * 1024 - 1 || part == 0 || part > part_replies.size()) continue;
            turns.push_back(std::chrono::duration<double, std::milli>(when - part_replies[part - 1]).count());
        }
        return median(turns);
    }

    // The storage's own share of each part boundary, in milliseconds: the median time
    // from the part's last slice being handed over to the storage's answer to it (the
    // bytes still in the connection's buffers read and hashed, the answer made). The
    // parts go one after another, so the client has nothing to send meanwhile.
    double part_drain_ms() {
        std::lock_guard lk(replies_mu);
        std::vector<double> drains;
        for (const auto& [when, uploaded] : sink.told) {
            if (uploaded % kPart != 0) continue;
            const std::uint64_t part = uploaded / kPart - 1;  // 0-based
            if (part >= part_replies.size()) continue;
            drains.push_back(std::chrono::duration<double, std::milli>(part_replies[part] - when).count());
        }
        return median(drains);
    }

    web::AccountUpload upload() {
        web::AccountUpload up;
        up.file = clip;
        up.key = clip.string();
        up.size = kSize;
        up.auth = auth.get();
        up.sink = &sink;
        up.cancel = web::new_cancel_flag();
        return up;
    }

    Status curl_put() {
        ChildCommand cmd("/usr/bin/curl");
        cmd.args({"--silent", "--show-error", "--fail", "--output", "/dev/null", "--cacert",
                  test_certificates().ca_pem.string(), "--resolve",
                  "storage.test:" + std::to_string(service.port()) + ":127.0.0.1", "-H", "Content-Type: video/mp4",
                  "-H", "x-amz-acl: public-read", "-H", "Expect:", "-T", clip.string(),
                  "https://storage.test:" + std::to_string(service.port()) + "/streamed/curl?" + kQuery});
        auto r = cmd.output();
        if (!r.ok()) return Err(r.error());
        if (!r->status.success()) return Err("curl: " + r->err);
        return Ok();
    }
};

void BM_ShareUpload1GiBBesideCurl(benchmark::State& st) {
    Ground g;
    using Clock = std::chrono::steady_clock;
    std::vector<double> curl_s, single_s, multi_s, single_peak, multi_peak, single_events, multi_events, turn_ms,
        drain_ms;
    // One of our uploads: its time, the progress events it sent and its peak memory.
    const auto ours = [&](bool multipart, std::vector<double>& secs, std::vector<double>& peak,
                          std::vector<double>& events) {
        const std::uint64_t idle = status_kib("VmRSS:");
        reset_peak();
        const std::uint64_t before = g.sink.progress.load();
        g.sink.told.clear();
        {
            std::lock_guard lk(g.replies_mu);
            g.part_replies.clear();
        }
        const auto t0 = Clock::now();
        bool ok = false;
        if (multipart) {
            auto r = web::upload_multipart(g.upload());
            ok = r.ok() && r->has_value();
            if (!r.ok()) st.SkipWithError(r.error().c_str());
        } else {
            auto r = web::upload_single_put(g.upload());
            ok = r.ok();
            if (!r.ok()) st.SkipWithError(r.error().c_str());
        }
        secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        const std::uint64_t hwm = status_kib("VmHWM:");
        peak.push_back(double(hwm > idle ? hwm - idle : 0) / double(kMiB));
        events.push_back(double(g.sink.progress.load() - before));
        if (multipart) {
            turn_ms.push_back(g.part_turn_ms());
            drain_ms.push_back(g.part_drain_ms());
        }
        return ok;
    };
    const auto curl = [&] {
        const auto t0 = Clock::now();
        if (auto r = g.curl_put(); !r.ok()) {
            st.SkipWithError(r.error().c_str());
            return false;
        }
        curl_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        return true;
    };
    const auto single = [&] { return ours(false, single_s, single_peak, single_events); };
    const auto multi = [&] { return ours(true, multi_s, multi_peak, multi_events); };
    int round = 0;
    for (auto _ : st) {
        bool ok = true;
        switch (round++ % 3) {
            case 0: ok = curl() && single() && multi(); break;
            case 1: ok = single() && multi() && curl(); break;
            default: ok = multi() && curl() && single(); break;
        }
        if (!ok) return;
    }
    if (g.refused.load() != 0 || g.wrong_bytes.load() != 0) {
        st.SkipWithError("the fake storage refused a PUT or received other bytes");
        return;
    }
    std::vector<double> single_ratio, multi_ratio;
    for (std::size_t i = 0; i < curl_s.size(); ++i) {
        single_ratio.push_back(curl_s[i] / single_s[i]);
        multi_ratio.push_back(curl_s[i] / multi_s[i]);
    }
    const double mib = double(kSize) / double(kMiB);
    st.counters["curl_mib_s"] = mib / median(curl_s);
    st.counters["single_mib_s"] = mib / median(single_s);
    st.counters["multipart_mib_s"] = mib / median(multi_s);
    st.counters["single_vs_curl"] = median(single_ratio);
    st.counters["multipart_vs_curl"] = median(multi_ratio);
    st.counters["single_events"] = median(single_events);
    st.counters["multipart_events"] = median(multi_events);
    st.counters["bytes_per_event"] = double(kSize) / std::max(1.0, median(multi_events));
    st.counters["part_turn_ms"] = median(turn_ms);
    st.counters["part_drain_ms"] = median(drain_ms);
    st.counters["single_peak_mib"] = median(single_peak);
    st.counters["multipart_peak_mib"] = median(multi_peak);
    st.counters["max_peak_mib"] = std::max(*std::max_element(single_peak.begin(), single_peak.end()),
                                           *std::max_element(multi_peak.begin(), multi_peak.end()));
}
BENCHMARK(BM_ShareUpload1GiBBesideCurl)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(5);

}  // namespace
