/*
 * Runs a TLS server on a loopback port in its own thread and answers from tables that a test
 * fills. A request is copied into a plain record, shown to the test's hook, given a reply by a
 * responder or else by a script, logged, and then answered. Streamed uploads differ in that their
 * body is hashed as it arrives and a separate callback chooses the reply. One mutex guards the
 * tables, the log and the stop flag, and callbacks run outside it so that they can call back into
 * the service. One condition variable wakes both the tests waiting for requests and the replies
 * being held open.
 */
#include "web/fake_service.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "json/writer.h"
#include "pipeline/media_fixture.h"
#include "util/atomic_file.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/url_head.h"

namespace vantle::testing {

namespace fs = std::filesystem;

namespace {

// The folder of the certificates, removed when the test program ends.
struct CertFolder {
    fs::path dir;
    TestCertificates certs;
    CertFolder() {
        char tmpl[] = "/tmp/vantle-certs-XXXXXX";
        // mkdtemp writes the final name over the X's in place, so it needs a writable array, and
        // `dir` can be set only afterwards.
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        certs = {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
        const std::string ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string();
        const std::string ext = (dir / "server.ext").string();
        std::string alt = "subjectAltName=IP:127.0.0.1";
        for (const auto& host : kFakeServiceHosts) alt += ",DNS:" + host;
        for (const auto& host : kFakeDownloadHosts) alt += ",DNS:" + host;
        for (const auto& host : kFakeOutsideHosts) alt += ",DNS:" + host;
        std::ofstream(ext) << alt << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                           << "extendedKeyUsage=serverAuth\n";
        const std::string openssl = "/usr/bin/openssl";
        // Three steps, each needing the files of those before: a self-signed CA, then the server's
        // key and signing request, then the server's certificate signed by that CA. The && stops
        // at the first failure.
        const bool ok =
            run_program({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", ca_key, "-out", certs.ca_pem.string(), "-days", "3", "-subj",
                         "/CN=Vantle Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}) &&
            run_program({openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", certs.key_pem.string(), "-out", csr, "-subj", "/CN=vantle.test"}) &&
            run_program({openssl, "x509", "-req", "-in", csr, "-CA", certs.ca_pem.string(), "-CAkey", ca_key,
                         "-CAcreateserial", "-out", certs.cert_pem.string(), "-days", "3", "-extfile", ext});
        if (!ok) throw std::runtime_error("openssl could not make the test certificates");
    }
    ~CertFolder() {
        std::error_code ec;
        // The error_code form does not throw on a file system error, which a destructor must not
        // let out.
        fs::remove_all(dir, ec);
    }
};

}  // namespace

const TestCertificates& test_certificates() {
    // Built on the first call, even if several threads make it at once, so openssl runs once per
    // program and the reference stays good until exit.
    static CertFolder folder;
    return folder.certs;
}

std::string FakeRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    // A missing header and an empty one look the same here. The name is not folded, so it must
    // already be in lower case.
    return it == headers.end() ? std::string() : it->second;
}

struct FakeService::Server {
    httplib::SSLServer svr;
    Server(const TestCertificates& c) : svr(c.cert_pem.c_str(), c.key_pem.c_str()) {}
};

FakeService::FakeService(FakeServiceOptions options) {
    const auto& certs = test_certificates();
    server_ = std::make_unique<Server>(certs);
    if (!server_->svr.is_valid()) throw std::runtime_error("the fake service's TLS server is not valid");
    if (options.no_delay) server_->svr.set_tcp_nodelay(true);
    if (options.keep_alive_requests > 0) server_->svr.set_keep_alive_max_count(options.keep_alive_requests);
    if (options.threads > 0)
        server_->svr.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(n); };
    const auto request_of = [](const httplib::Request& req) {
        FakeRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        r.body = req.body;
        r.remote_port = req.remote_port;
        // Folding the names lets tests look them up however the client spelled them; of a header
        // sent twice, the value seen last stays.
        for (const auto& [k, v] : req.headers) r.headers[text::ascii_lower(k)] = v;
        return r;
    };
    const auto run_hook = [this](const FakeRequest& r) {
        std::function<void(const FakeRequest&)> hook;
        {
            std::lock_guard lk(mu_);
            // Copied so that the hook runs with the mutex free: it may call script() or
            // requests(), which lock it. The request it is shown is not in the log yet.
            hook = hook_;
        }
        if (hook) hook(r);
    };
    const auto log_request = [this](const FakeRequest& r) {
        {
            std::lock_guard lk(mu_);
            // Logged before the reply is sent, so a test that has its answer also finds the
            // request in the log.
            log_.push_back(r);
        }
        cv_.notify_all();
    };
    const auto send = [this](const FakeReply& reply, httplib::Response& res) {
        if (reply.hang) {
            // Held until the destructor raises `stopping_`, or for 120 seconds at most, so that a
            // hung request does not block the shutdown.
            wait_until_stopped(std::chrono::seconds(120));
            res.status = 503;
            return;
        }
        // The destructor cuts this wait short too, so a long delay does not hold up the join.
        if (reply.delay.count() > 0) wait_until_stopped(reply.delay);
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        // When several of these flags are set, `close` wins over `declare_only`, and that over
        // `chunked`. Returning false from a provider makes cpp-httplib give up the connection.
        // Both declared-length cases need a body that is not empty, or there is nothing to
        // withhold.
        if (reply.close) {
            res.set_content_provider(reply.body.size(), reply.content_type,
                                     [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        } else if (reply.declare_only) {
            res.set_content_provider(reply.body.size(), reply.content_type,
                                     [this](std::size_t, std::size_t, httplib::DataSink&) {
                                         wait_until_stopped(std::chrono::seconds(120));
                                         return false;
                                     });
        } else if (reply.chunked) {
            // The provider runs after the handler has returned and its reply is gone, so the
            // lambda shares ownership of a copy of the body.
            auto body = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(reply.content_type,
                                             [body](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 // Called again with a growing offset until done() is
                                                 // signalled: a body of 150,000 bytes goes out as
                                                 // 65,536, 65,536 and 18,928 bytes, and the fourth
                                                 // call ends it.
                                                 const std::size_t n = std::min<std::size_t>(
                                                     64 * 1024, body->size() - offset);
                                                 return sink.write(body->data() + offset, n);
                                             });
        } else {
            res.set_content(reply.body, reply.content_type);
        }
    };
    // The helper lambdas are captured by value because they are locals of the constructor, while
    // the handlers live as long as the server.
    auto handler = [this, request_of, run_hook, log_request, send](const httplib::Request& req,
                                                                    httplib::Response& res) {
        const FakeRequest r = request_of(req);
        run_hook(r);
        // Chosen before logging: once wait_requests() has seen a request, its reply is settled,
        // and a script changed after that affects only later requests. A responder that reads the
        // log does not find its own request there.
        const FakeReply reply = next_reply(r);
        log_request(r);
        send(reply, res);
    };
    // Streamed PUTs: registered before the catch-all, whose handlers see whole bodies.
    server_->svr.Put("/streamed/.*", [this, request_of, run_hook, log_request, send](
                                         const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& read) {
        const FakeRequest r = request_of(req);
        Sha256 hash;
        StreamedBody body;
        // Returns when the body has been read through, so the count and the hash are final before
        // the callback sees them. Returning true asks for the next piece.
        read([&](const char* data, std::size_t n) {
            hash.update(std::string_view(data, n));
            body.bytes += n;
            return true;
        });
        body.sha256 = digest_hex(hash.finish());
        run_hook(r);
        std::function<FakeReply(const FakeRequest&, const StreamedBody&)> answer;
        {
            std::lock_guard lk(mu_);
            // Copied out for the same reason as the hook: the callback must run without the mutex.
            answer = streamed_;
        }
        const FakeReply reply = answer ? answer(r, body) : FakeReply{404, "{\"error\":\"not found\"}"};
        log_request(r);
        send(reply, res);
    });
    const std::string any = ".*";
    server_->svr.Get(any, handler);
    server_->svr.Post(any, handler);
    server_->svr.Put(any, handler);
    server_->svr.Patch(any, handler);
    server_->svr.Delete(any, handler);
    // Binding here and not in the thread makes the port known before the constructor returns, and
    // lets a failure throw while no thread has been started yet.
    port_ = server_->svr.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the fake service could not bind");
    thread_ = std::thread([this] { server_->svr.listen_after_bind(); });
    // A stop before the server runs would be lost and leave its thread listening for
    // ever: the service is ready only once it runs.
    for (int i = 0; i < 10'000 && !server_->svr.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    {
        std::lock_guard lk(mu_);
        // Set under the mutex so that a waiter between testing the flag and going to sleep cannot
        // miss the wake-up. It comes before stop() and join(), because a held reply would
        // otherwise keep its worker busy until its own wait ran out.
        stopping_ = true;
    }
    cv_.notify_all();
    if (installed_) web::test_hook_testing::set(std::nullopt);
    server_->svr.stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeService::target() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeService::script(const std::string& method, const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lk(mu_);
    // Replaces whatever was left of an earlier script. An empty list gives 404, and a responder
    // for the same method and path still goes first.
    scripts_[{method, path}] = std::deque<FakeReply>(replies.begin(), replies.end());
}

void FakeService::on_streamed_put(std::function<FakeReply(const FakeRequest&, const StreamedBody&)> answer) {
    std::lock_guard lk(mu_);
    // Replaces the earlier callback; an empty function brings the 404 back.
    streamed_ = std::move(answer);
}

void FakeService::on_request(std::function<void(const FakeRequest&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::move(hook);
}

void FakeService::respond(const std::string& method, const std::string& path,
                          std::function<FakeReply(const FakeRequest&)> make) {
    std::lock_guard lk(mu_);
    // One responder per method and path, the last one registered: serve_oauth() after
    // serve_account() takes over POST /oauth/token.
    responders_[{method, path}] = std::move(make);
}

void FakeService::serve_token_grant() {
    respond("POST", "/oauth/token", [this](const FakeRequest&) {
        int n = 0;
        {
            // Responders are called without the mutex, so the counter needs it here; requests
            // served at the same time get different numbers.
            std::lock_guard lk(mu_);
            n = ++tokens_given_;
        }
        const std::string body = R"({"access_token":"access-)" + std::to_string(n) + R"(","refresh_token":"refresh-)" +
                                 std::to_string(n) + R"(","expires_in":3600,"token_type":"Bearer"})";
        return FakeReply{200, body};
    });
}

void FakeService::serve_account(const std::string& me_json) {
    serve_token_grant();
    reply("GET", "/api/me", FakeReply{200, me_json});
}

namespace {

std::map<std::string, std::string> fake_form(std::string_view text) {
    std::map<std::string, std::string> out;
    // Of a repeated field, the last value stays. Callers read the map with [], so a missing field
    // reads as an empty string.
    for (auto& [k, v] : form_pairs(text)) out[k] = v;
    return out;
}

FakeReply fake_invalid_grant(const std::string& why) {
    // `why` goes into the JSON unescaped, so it must hold no quotes or backslashes.
    return FakeReply{400, R"({"error":"invalid_grant","error_description":")" + why + "\"}"};
}

}  // namespace

// The two endpoints are tied together by `codes_`: the authorize step stores the challenge,
// redirect URI and client id under the new code, and the token step checks the code grant against
// them.
void FakeService::serve_oauth(bool to_app, const std::string& me_json) {
    reply("GET", "/api/me", FakeReply{200, me_json});
    respond("GET", "/oauth/authorize", [this, to_app](const FakeRequest& req) {
        // The query is only in `target`: "/oauth/authorize?state=x" leaves "state=x" to parse, and
        // a target without "?" gives an empty form.
        const auto q = req.target.find('?');
        auto params = fake_form(q == std::string::npos ? std::string() : req.target.substr(q + 1));
        if (params["response_type"] != "code" || params["code_challenge_method"] != "S256")
            return FakeReply{400, R"({"error":"invalid_request"})"};
        std::string code;
        {
            std::lock_guard lk(mu_);
            code = "code-" + std::to_string(codes_.size() + 1);
            codes_[code] = {params["code_challenge"], params["redirect_uri"], params["client_id"]};
        }
        // With `to_app` only the Location changes. The stored redirect URI is still the one the
        // request named, so the code grant must repeat that one.
        const std::string base = to_app ? "vantle://oauth/callback" : params["redirect_uri"];
        FakeReply r{302, ""};
        r.headers.push_back({"Location", base + "?code=" + text::percent_encode(code) +
                                             "&state=" + text::percent_encode(params["state"])});
        return r;
    });
    respond("POST", "/oauth/token", [this](const FakeRequest& req) {
        auto form = fake_form(req.body);
        int n = 0;
        {
            std::lock_guard lk(mu_);
            if (form["grant_type"] == "authorization_code") {
                auto it = codes_.find(form["code"]);
                if (it == codes_.end()) return fake_invalid_grant("unknown or spent code");
                const IssuedCode issued = it->second;
                // Erased before the checks, so a code is spent even when its verifier or client id
                // turns out wrong. The entry was copied first because erasing it invalidates the
                // iterator.
                codes_.erase(it);
                // S256 hashes the verifier and encodes the 32 raw digest bytes, not their hex
                // form, which gives 43 characters without padding.
                const Sha256Digest d = sha256(form["code_verifier"]);
                const std::string challenge = text::base64url_encode_unpadded(
                    std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
                if (challenge != issued.challenge) return fake_invalid_grant("PKCE verification failed");
                if (form["redirect_uri"] != issued.redirect_uri) return fake_invalid_grant("redirect_uri mismatch");
                if (form["client_id"] != issued.client_id) return fake_invalid_grant("client_id mismatch");
            } else if (form["grant_type"] != "refresh_token") {
                return FakeReply{400, R"({"error":"unsupported_grant_type"})"};
            }
            // Reached by a code grant that passed and by every refresh grant, whose token is not
            // compared with those given out. Both share the counter: a sign-in that gets access-1
            // is followed by a refresh that gets access-2. Refused grants use up no number.
            n = ++tokens_given_;
        }
        return FakeReply{200, R"({"access_token":"access-)" + std::to_string(n) + R"(","refresh_token":"refresh-)" +
                                  std::to_string(n) + R"(","expires_in":3600,"token_type":"Bearer"})"};
    });
}

std::vector<FakeRequest> FakeService::requests_to(const std::string& method, const std::string& path) const {
    std::vector<FakeRequest> out;
    // Compares the path without its query, so "/x" also finds requests sent to "/x?a=1".
    for (auto& r : requests())
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

FakeReply FakeService::next_reply(const FakeRequest& req) {
    std::function<FakeReply(const FakeRequest&)> make;
    {
        std::lock_guard lk(mu_);
        auto found = responders_.find({req.method, req.path});
        // Copied so that it can be called after the lock ends: the token responders lock `mu_`
        // themselves, and a std::mutex must not be locked twice by one thread.
        if (found != responders_.end()) make = found->second;
    }
    if (make) return make(req);
    std::lock_guard lk(mu_);
    auto it = scripts_.find({req.method, req.path});
    if (it == scripts_.end() || it->second.empty()) return FakeReply{404, "{\"error\":\"not found\"}"};
    FakeReply r = it->second.front();
    // The last reply is not removed: a script of A and B answers A, B, B and so on.
    if (it->second.size() > 1) it->second.pop_front();
    return r;
}

void FakeService::wait_until_stopped(std::chrono::milliseconds at_most) {
    std::unique_lock lk(mu_);
    // Returns at once if the service is already stopping. Each logged request wakes this wait too,
    // and the condition sends it back to sleep.
    cv_.wait_for(lk, at_most, [this] { return stopping_; });
}

std::vector<FakeRequest> FakeService::requests() const {
    std::lock_guard lk(mu_);
    // A copy, so the caller can walk it while the server goes on logging.
    return log_;
}

bool FakeService::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    // Counts from the service's start, not from this call: with three requests logged, waiting for
    // one more takes n = 4. False means the time ran out.
    return cv_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
}

bool FakeService::wait_requests_to(const std::string& method, const std::string& path, std::size_t n,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        // Counts in `log_` directly because the condition runs with the mutex held, and
        // requests_to() would lock it again.
        return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const FakeRequest& r) {
                   return r.method == method && r.path == path;
               })) >= n;
    });
}

web::TestNetwork FakeService::network() const {
    web::TestNetwork n;
    // Only the service's own names are mapped; tests add the other names of the certificate
    // themselves, as FakeDiscord::network() does.
    for (const auto& host : kFakeServiceHosts) n.hosts[host] = target();
    auto pem = read_small_file(test_certificates().ca_pem, 1 << 20);
    if (pem.ok()) n.ca_pem = *pem;
    n.service_host = "vantle.test";
    n.former_service_host = "old-vantle.test";
    return n;
}

void FakeService::use_in_process() {
    web::test_hook_testing::set(network());
    // Lets the destructor clear the hook only if this service installed one.
    installed_ = true;
}

fs::path FakeService::write_hook_file(const fs::path& dir) const {
    json::OrderedJson doc;
    json::OrderedJson hosts = json::OrderedJson::object();
    for (const auto& host : kFakeServiceHosts) hosts[host] = target();
    doc["hosts"] = hosts;
    // The file names the CA by path, where network() carries its text, so it is of use only while
    // this program runs: the certificate folder goes at exit.
    doc["ca_file"] = test_certificates().ca_pem.string();
    doc["service_host"] = "vantle.test";
    doc["former_service_host"] = "old-vantle.test";
    const fs::path file = dir / "test-network.json";
    // Needed before the write, since opening a stream does not create folders.
    fs::create_directories(dir);
    // The temporary stream closes at the end of the statement, so the file is written out before
    // its path is returned.
    std::ofstream(file) << json::dump(doc);
    return file;
}

}  // namespace vantle::testing
