// The client side of the game interfaces on 127.0.0.1 (League of Legends, War Thunder,
// Rocket League): a TCP connection opened with a time-out, its read and write time-outs,
// and the descriptor closed when the holder goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/result.h"

namespace vantle::autoclip {

class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    SocketFd& operator=(SocketFd&& o) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Connects to 127.0.0.1:port, giving up after `timeout`; the error is the system's text
// ("Connection refused", "connection timed out").
Result<SocketFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Sets the receive and send time-outs; failures are ignored (the reads then just block
// as long as the peer lets them).
void set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send);

}  // namespace vantle::autoclip
