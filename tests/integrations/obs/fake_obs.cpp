/*
 * Plays the server end of OBS's WebSocket protocol over loopback TCP, so that client code can be
 * tested against a real socket. LoopbackPeer owns the listener and one thread, which passes an
 * accepted descriptor to a serve callback and closes it when the callback returns. FakeObs
 * supplies such a callback, with a fixed order: read the head, reply 101, send Hello, check
 * Identify, confirm, then alternate between queued pushes and status requests. The test's thread
 * and the serving thread share the stream state, the queue and the counters under one mutex, and a
 * condition variable announces counted requests.
 */
#include "integrations/obs/fake_obs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "json/writer.h"
#include "util/text.h"

namespace vantle::testing {

using json::Json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Waits for input in steps of 50 ms until `deadline` or `stop`.
bool wait_input(int fd, SteadyClock::time_point deadline, const std::atomic<bool>* stop) {
    while (SteadyClock::now() < deadline) {
        if (stop && stop->load()) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
}

// Appends until `out` holds `n` bytes in total, so `n` = 0 succeeds at once without touching the
// socket. On failure the bytes already taken stay in `out`.
bool read_n(int fd, std::string& out, std::size_t n, SteadyClock::time_point deadline, const std::atomic<bool>* stop) {
    while (out.size() < n) {
        if (!wait_input(fd, deadline, stop)) return false;
        char buf[65536];
        // Asks for no more than is missing: bytes of the next frame must stay in the socket, since
        // nothing carries them over between calls.
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

std::string b64_digest(const EVP_MD* md, const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, md, nullptr);
    // Encodes the raw digest bytes, not hex text: 20 bytes of SHA-1 give 28 characters, 32 bytes
    // of SHA-256 give 44.
    return text::base64_encode(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace

LoopbackPeer::LoopbackPeer(Serve serve) : serve_(std::move(serve)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one, and getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_fd_, 8);
    // Started last, when the port is known and the socket listens. A client may connect as soon as
    // the constructor returns and waits in the backlog until the thread accepts it.
    thread_ = std::thread([this] {
        while (!stop_.load()) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted_;
            // Blocks this loop, so a second client is not accepted until the callback returns.
            serve_(fd, stop_);
            ::close(fd);
        }
    });
}

LoopbackPeer::~LoopbackPeer() { stop(); }

// Joins before closing, because the thread still polls the listener. A second call, such as the
// destructor's, finds nothing left to do. It must not run on the serving thread, which cannot join
// itself.
void LoopbackPeer::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
}

std::string ws_read_head(int fd, const std::atomic<bool>* stop) {
    std::string head;
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    // The size test comes first because size() - 4 would wrap round on a shorter head.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (!wait_input(fd, deadline, stop)) return "";
        char c;
        // One byte at a time, so frames sent right behind the blank line stay in the socket for
        // ws_read_frame.
        if (::recv(fd, &c, 1, 0) != 1) return "";
        head.push_back(c);
    }
    return head;
}

std::string ws_key_of(const std::string& head) {
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = head.find(name);
    if (at == std::string::npos) return "";
    // The length is the line end less the start and the name: with the name at 40 and the line end
    // at 83, 83 - 40 - 19 = 24 characters.
    return head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
}

std::string ws_switch_reply(const std::string& head) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           b64_digest(EVP_sha1(), ws_key_of(head) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11") +
           "\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n\r\n";
}

std::string ws_frame(int opcode, std::string_view payload, bool fin) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::uint64_t n = payload.size();
    // Takes the shortest length form: 125 fits in one byte, 300 becomes 126, 0x01, 0x2C, and 70000
    // becomes 127 and eight bytes, high byte first.
    if (n <= 125) {
        f.push_back(static_cast<char>(n));
    } else if (n <= 65535) {
        f.push_back(126);
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xFF));
    } else {
        f.push_back(127);
        for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((n >> s) & 0xFF));
    }
    f.append(payload);
    return f;
}

std::optional<WsFrame> ws_read_frame(int fd, std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
    // One deadline covers the header, length, key and payload together. Fragments are not joined;
    // the caller gets single frames.
    const auto deadline = SteadyClock::now() + limit;
    std::string h;
    if (!read_n(fd, h, 2, deadline, stop)) return std::nullopt;
    WsFrame f;
    f.fin = (h[0] & 0x80) != 0;
    f.opcode = h[0] & 0x0F;
    f.masked = (h[1] & 0x80) != 0;
    std::uint64_t n = h[1] & 0x7F;
    // Noted before `n` is replaced by the real length, so that tests can check which form the
    // client chose.
    f.length_bits = n == 126 ? 16 : n == 127 ? 64 : 7;
    std::string ext;
    if (n == 126 || n == 127) {
        const std::size_t bytes = n == 126 ? 2 : 8;
        if (!read_n(fd, ext, bytes, deadline, stop)) return std::nullopt;
        n = 0;
        // Unsigned bytes avoid sign extension: 0x01, 0x2C gives 1 * 256 + 44 = 300.
        for (unsigned char c : ext) n = (n << 8) | c;
    }
    if (f.masked && !read_n(fd, f.mask_key, 4, deadline, stop)) return std::nullopt;
    if (!read_n(fd, f.payload, n, deadline, stop)) return std::nullopt;
    if (f.masked)
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask_key[i % 4]);
    return f;
}

void send_all_bytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a departed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string FakeObs::expected_auth(const std::string& password, const std::string& salt, const std::string& challenge) {
    // The inner digest is joined to the challenge as its 44-character base64 text, not as raw
    // bytes.
    return b64_digest(EVP_sha256(), b64_digest(EVP_sha256(), password + salt) + challenge);
}

FakeObs::FakeObs(std::string password)
    : password_(std::move(password)), peer_([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); }) {}

void FakeObs::set_stream(bool active, std::optional<std::int64_t> duration_ms) {
    std::lock_guard lk(mu_);
    active_ = active;
    duration_ = duration_ms;
    duration_set_ = std::chrono::steady_clock::now();
}

void FakeObs::push(const Json& message) {
    std::lock_guard lk(mu_);
    outgoing_.push_back(json::dump(message));
}

int FakeObs::wait_status_requests(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    // Counts from construction, not from this call; after a time-out the count returned is below
    // `n`.
    cv_.wait_for(lk, limit, [&] { return status_requests_ >= n; });
    return status_requests_;
}

std::vector<std::string> FakeObs::identify_auth() const {
    std::lock_guard lk(mu_);
    return auth_;
}

void FakeObs::serve(int fd, const std::atomic<bool>& stop) {
    using namespace std::chrono_literals;
    const std::string head = ws_read_head(fd, &stop);
    if (head.empty()) return;
    send_all_bytes(fd, ws_switch_reply(head));
    Json hello = {{"op", 0}, {"d", {{"obsWebSocketVersion", "5.5.0"}, {"rpcVersion", 1}}}};
    if (!password_.empty()) hello["d"]["authentication"] = {{"challenge", kChallenge}, {"salt", kSalt}};
    send_all_bytes(fd, ws_frame(1, json::dump(hello)));

    auto identify = ws_read_frame(fd, 10s, &stop);
    if (!identify) return;
    auto id = json::parse_json(identify->payload);
    if (!id.ok()) return;
    const std::string auth = (*id)["d"].value("authentication", std::string());
    {
        std::lock_guard lk(mu_);
        // Recorded before the check, so refused attempts appear in identify_auth too.
        auth_.push_back(auth);
    }
    if (!password_.empty() && auth != expected_auth(password_, kSalt, kChallenge)) {
        // OBS turns a wrong password down with a close frame (4009).
        send_all_bytes(fd, ws_frame(8, std::string("\x0F\xA9", 2) + "Authentication failed."));
        return;
    }
    send_all_bytes(fd, ws_frame(1, R"({"d":{"negotiatedRpcVersion":1},"op":2})"));

    while (!stop.load()) {
        {
            std::unique_lock lk(mu_);
            while (!outgoing_.empty()) {
                const std::string m = std::move(outgoing_.front());
                outgoing_.pop_front();
                // Sending without the lock keeps push and set_stream from waiting on the socket.
                lk.unlock();
                send_all_bytes(fd, ws_frame(1, m));
                lk.lock();
            }
        }
        // The short limit bounds how long a queued push or a stop has to wait.
        auto f = ws_read_frame(fd, 50ms, &stop);
        if (!f) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) == 0) return;  // the client left
            continue;
        }
        if (f->opcode == 8) return;
        auto m = json::parse_json(f->payload);
        if (!m.ok() || (*m)["op"] != 6 || (*m)["d"]["requestType"] != "GetStreamStatus") continue;
        Json data;
        {
            std::lock_guard lk(mu_);
            data = {{"outputActive", active_}, {"outputReconnecting", false}};
            // A live stream's duration grows as OBS's does, from the value set.
            if (duration_)
                data["outputDuration"] =
                    *duration_ + (active_ ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - duration_set_)
                                                .count()
                                          : 0);
            ++status_requests_;
        }
        // Wakes waiters before the answer is sent, so the client may not have it yet when
        // wait_status_requests returns.
        cv_.notify_all();
        send_all_bytes(fd, ws_frame(1, json::dump(Json{
                                           {"op", 7},
                                           {"d",
                                            {{"requestType", "GetStreamStatus"},
                                             {"requestId", (*m)["d"]["requestId"]},
                                             {"requestStatus", {{"result", true}, {"code", 100}}},
                                             {"responseData", data}}}})));
    }
}

}  // namespace vantle::testing
