// A fake HTTPS service on a free loopback port for tests of everything that talks to
// the network: cpp-httplib's TLS server on 127.0.0.1, a certificate for the ".test"
// names signed by a CA made at test time with the `openssl` program, scripted replies
// and a log of the requests it received.
//
// In process, `use_in_process()` makes the daemon's network test hook point here; for
// the real binary, `write_hook_file()` writes the file `VANTLE_TEST_NETWORK` names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/test_hook.h"

namespace vantle::testing {

// The test CA and the server certificate, made once per test program.
struct TestCertificates {
    std::filesystem::path ca_pem;    // the CA's certificate
    std::filesystem::path cert_pem;  // the server's, for the names below
    std::filesystem::path key_pem;
};
// The names the server certificate holds.
inline const std::vector<std::string> kFakeServiceHosts = {"vantle.test", "cdn.vantle.test",
                                                            "old-vantle.test", "storage.test",
                                                            "discord.test"};
// Further names the certificate holds, which the hook never maps by itself: trusted
// download hosts and a foreign one, for download tests that map them themselves.
inline const std::vector<std::string> kFakeDownloadHosts = {"huggingface.co", "cdn-lfs.hf.co", "evil.test",
                                                             "github.com", "alphacephei.com"};
// Outside hosts the certificate also holds, for tests that map one of them to a fake
// with a hook of their own (the Roblox games API, Discord's webhook hosts, Twitch chat,
// an image host of site icons).
inline const std::vector<std::string> kFakeOutsideHosts = {"games.roblox.com", "discord.com", "discordapp.com",
                                                            "canary.discord.com", "ptb.discord.com",
                                                            "irc.chat.twitch.tv", "cdn2.steamgriddb.com"};
const TestCertificates& test_certificates();

struct FakeReply {
    FakeReply() = default;
    FakeReply(int status_code, std::string body_text) : status(status_code), body(std::move(body_text)) {}

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // Never answers (until the service stops).
    bool hang = false;
    // The body without a declared length (chunked).
    bool chunked = false;
    // Declares `body`'s length but sends none of it, waiting until the service stops.
    bool declare_only = false;
    // Declares `body`'s length, then closes the connection without sending it.
    bool close = false;
};

struct FakeRequest {
    std::string method;
    std::string path;
    std::string target;  // the path with its query
    std::string body;
    // Header names in lower case.
    std::map<std::string, std::string> headers;
    std::string header(const std::string& lower_name) const;
    // The client's port: requests that share it came over one connection.
    int remote_port = 0;
};

// What a streamed PUT's body came to (see `FakeService::on_streamed_put`).
struct StreamedBody {
    std::uint64_t bytes = 0;
    std::string sha256;  // hex
};

// How the service's sockets behave; the defaults are what the tests always had.
struct FakeServiceOptions {
    // Replies leave at once (TCP_NODELAY), as a real storage service sends them. By
    // default a reply written in two pieces waits for the client's delayed ACK of the
    // first (about 40 ms), which a benchmark of many requests would measure instead.
    bool no_delay = false;
    // Requests one connection may carry before the service closes it; 0 keeps
    // cpp-httplib's own limit of 5. Object storage keeps a connection for far more.
    std::size_t keep_alive_requests = 0;
    // Requests the service serves at once; 0 keeps cpp-httplib's own count (at least
    // 8). A request past that waits, unlogged, until one of them is answered: tests
    // that hold many requests open need room for all of them.
    std::size_t threads = 0;
};

class FakeService {
public:
    FakeService() : FakeService(FakeServiceOptions{}) {}
    explicit FakeService(FakeServiceOptions options);
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:<port>".
    std::string target() const;

    // Replies for a method and path, given out in order; the last one repeats. A
    // request nobody scripted gets 404.
    void script(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    void reply(const std::string& method, const std::string& path, FakeReply reply) {
        script(method, path, {std::move(reply)});
    }
    // Replies made per request (they win over scripts for that method and path).
    void respond(const std::string& method, const std::string& path,
                 std::function<FakeReply(const FakeRequest&)> make);
    // The token endpoint's refresh grant: every POST /oauth/token is answered with new
    // tokens "access-<n>" and "refresh-<n>" (n from 1), `expires_in` 3600.
    void serve_token_grant();
    // The token endpoint as above and GET /api/me answering the bare user object.
    void serve_account(const std::string& me_json =
                           R"({"id":42,"name":"Ann","email":"","username":null,"slug":"ann"})");
    // The service's side of the browser sign-in. GET /oauth/authorize answers 302 to its
    // `redirect_uri` (or, with `to_app`, to vantle://oauth/callback) carrying a new code
    // and the `state`; the code grant of POST /oauth/token accepts a code once, for the
    // same `client_id` and `redirect_uri` and the verifier of its S256 challenge, and
    // answers 400 invalid_grant otherwise; the refresh grant and GET /api/me as
    // `serve_account`.
    void serve_oauth(bool to_app = false,
                     const std::string& me_json = R"({"id":42,"name":"Ann","email":"","username":null,"slug":"ann"})");
    // Requests of one method and path, in order.
    std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const;

    // PUTs to paths under "/streamed/" are read as they arrive, counted and hashed, and
    // never kept, so a benchmark can send gigabytes: `answer` gets the request (its body
    // empty) and what the body came to. They are logged like any other request; without
    // an answer they get 404.
    void on_streamed_put(std::function<FakeReply(const FakeRequest&, const StreamedBody&)> answer);

    // Called for each request, before its reply is chosen (on the server's thread).
    void on_request(std::function<void(const FakeRequest&)> hook);

    std::vector<FakeRequest> requests() const;
    // Waits until at least n requests came in.
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Waits until at least n requests of that method and path came in.
    bool wait_requests_to(const std::string& method, const std::string& path, std::size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    // The hook that sends every fake host here, with the test CA, the service host
    // "vantle.test" and the former one "old-vantle.test".
    web::TestNetwork network() const;
    // Makes that hook the one in force in this process; `~FakeService` removes it.
    void use_in_process();
    // Writes the hook as a JSON file for `VANTLE_TEST_NETWORK`; returns its path.
    std::filesystem::path write_hook_file(const std::filesystem::path& dir) const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
    int port_ = 0;
    std::thread thread_;
    bool installed_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, std::deque<FakeReply>> scripts_;
    std::map<std::pair<std::string, std::string>, std::function<FakeReply(const FakeRequest&)>> responders_;
    int tokens_given_ = 0;
    struct IssuedCode {
        std::string challenge, redirect_uri, client_id;
    };
    std::map<std::string, IssuedCode> codes_;
    std::function<void(const FakeRequest&)> hook_;
    std::function<FakeReply(const FakeRequest&, const StreamedBody&)> streamed_;
    std::vector<FakeRequest> log_;

    FakeReply next_reply(const FakeRequest& req);
    void wait_until_stopped(std::chrono::milliseconds at_most);
};

}  // namespace vantle::testing
