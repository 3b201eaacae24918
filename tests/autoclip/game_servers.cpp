/*
 * Runs the loopback servers the game sources are tested against. Each server owns a listening
 * socket and one thread, started last in the constructor; the thread waits for connections in
 * slices of 100 ms so that it notices `stop_`, and the destructor joins it before closing the
 * sockets. RawHttpServer calls the test's reply function on that thread, with bytes that
 * http_reply can build. PushServer shares its one client socket between the accepting thread and
 * the test under `mu_`.
 */
#include "autoclip/game_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <stdexcept>

#include "web/fake_service.h"

namespace vantle::testing {

namespace {

int listen_loopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which asks the system for a free one; getsockname then reads back which
    // it chose.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("cannot listen on loopback");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Waits up to 100 ms for a connection; -1 when none came.
int accept_some(int listen_fd) {
    pollfd p{listen_fd, POLLIN, 0};
    // A poll error counts as no connection too, so the caller simply comes round again and checks
    // its stop flag.
    if (::poll(&p, 1, 100) <= 0) return -1;
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

SSL_CTX* server_ctx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        const auto& certs = test_certificates();
        if (SSL_CTX_use_certificate_chain_file(c, certs.cert_pem.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(c, certs.key_pem.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test certificate does not load");
        return c;
    }();
    return ctx;
}

// "GET /a HTTP/1.1" gives "/a". Without a second space the rest of the text is taken, and without
// any space the path is empty.
std::string request_path(const std::string& head) {
    const auto sp = head.find(' ');
    if (sp == std::string::npos) return {};
    const auto sp2 = head.find(' ', sp + 1);
    return head.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
}

}  // namespace

// A chunk of 0 sends the body whole with its length. Otherwise "hello" with a chunk of 2 goes out
// as pieces of 2, 2 and 1, each after its size in hex, and the zero-size piece ends the body.
std::string http_reply(int status, const std::string& body, std::size_t chunk) {
    std::string out = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n", status);
    if (chunk == 0) return out + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + body;
    out += "Transfer-Encoding: Chunked\r\n\r\n";
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::string piece = body.substr(i, chunk);
        out += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

RawHttpServer::RawHttpServer(bool tls, std::function<RawReply(const std::string&)> reply)
    : tls_(tls), reply_(std::move(reply)) {
    // A client that stops reading must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // Loads the certificate here, so a failure throws in the test's thread; thrown from the server
    // thread it would end the program.
    if (tls_) (void)server_ctx();
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> RawHttpServer::paths() const {
    std::lock_guard<std::mutex> lk(mu_);
    return paths_;
}

void RawHttpServer::serve() {
    while (!stop_) {
        const int fd = accept_some(listen_fd_);
        if (fd < 0) continue;
        // Set before the TLS handshake, so it covers that as well. A client that goes silent holds
        // a read, and with it the destructor's join, for 5 s at most.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (tls_) {
            ssl = SSL_new(server_ctx());
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                continue;
            }
        }
        std::string head;
        char buf[4096];
        // The end of the header may be split over two reads, so the whole text is searched each
        // time. A close or timeout leaves the loop, and whatever arrived is still answered.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const std::string path = request_path(head);
        {
            // The path is stored before the reply goes out, so a client that has its answer finds
            // it in paths(). The lock ends before reply_ runs, which may therefore call paths()
            // itself.
            std::lock_guard<std::mutex> lk(mu_);
            paths_.push_back(path);
        }
        const RawReply r = reply_(path);
        if (ssl) {
            if (!r.bytes.empty()) SSL_write(ssl, r.bytes.data(), static_cast<int>(r.bytes.size()));
            // Without this the TLS client sees the connection end with no proper closing message.
            if (r.close_notify) SSL_shutdown(ssl);
            SSL_free(ssl);
        } else if (!r.bytes.empty()) {
            (void)::send(fd, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
        }
        ::close(fd);
    }
}

PushServer::PushServer() {
    ::signal(SIGPIPE, SIG_IGN);
    listen_fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
        while (!stop_) {
            const int fd = accept_some(listen_fd_);
            if (fd < 0) continue;
            // A new client replaces the old one. Closing under the lock keeps push() from writing
            // to a socket number that is already closed.
            std::lock_guard<std::mutex> lk(mu_);
            if (client_fd_ >= 0) ::close(client_fd_);
            client_fd_ = fd;
            cv_.notify_all();
        }
    });
}

PushServer::~PushServer() {
    stop_ = true;
    thread_.join();
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
}

bool PushServer::wait_client(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    // Returns at once if a client was accepted earlier. It does not notice one that has since hung
    // up, as its number stays until the next client.
    return cv_.wait_for(lk, timeout, [&] { return client_fd_ >= 0; });
}

bool PushServer::push(const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    if (client_fd_ < 0) return false;
    // A partly sent message counts as a failure.
    return ::send(client_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

}  // namespace vantle::testing
