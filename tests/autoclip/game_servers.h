// Stand-ins for the games' local interfaces, on free loopback ports: a TLS server (the
// test certificate, as League's self-signed one) and a plain HTTP server (War Thunder)
// that answer each request with raw bytes the test chooses, and a TCP server (Rocket
// League) that sends what the test pushes to whoever is connected.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantle::testing {

struct RawReply {
    std::string bytes;
    // TLS only: end with a close_notify (false: just close the socket).
    bool close_notify = true;
};

// Answers one request per connection with reply(path), then closes.
class RawHttpServer {
public:
    RawHttpServer(bool tls, std::function<RawReply(const std::string& path)> reply);
    ~RawHttpServer();
    std::uint16_t port() const { return port_; }
    std::vector<std::string> paths() const;

private:
    void serve();
    bool tls_;
    std::function<RawReply(const std::string&)> reply_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> paths_;
    std::thread thread_;
};

// Keeps one client at a time and sends it what `push` is given.
class PushServer {
public:
    PushServer();
    ~PushServer();
    std::uint16_t port() const { return port_; }
    // Waits until a client is connected.
    bool wait_client(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool push(const std::string& bytes);

private:
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

// "HTTP/1.1 <status> X\r\n..." with a body, plain or chunked (in pieces of `chunk`).
std::string http_reply(int status, const std::string& body, std::size_t chunk = 0);

}  // namespace vantle::testing
