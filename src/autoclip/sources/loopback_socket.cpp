#include "autoclip/sources/loopback_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd_io.h"

namespace vantle::autoclip {

SocketFd& SocketFd::operator=(SocketFd&& o) noexcept {
    // Moving onto itself must not close the descriptor; the -1 left in the source prevents a
    // second close.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<SocketFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    SocketFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return Err(errno_text(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (errno != EINPROGRESS) return Err(errno_text(errno));
        pollfd p{s.get(), POLLOUT, 0};
        // The deadline is fixed once, so a wait restarted after EINTR gets only the time left.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Err("connection timed out");
            const int n = ::poll(&p, 1, static_cast<int>(left.count()));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Err(errno_text(errno));
            if (n == 0) return Err("connection timed out");
            break;
        }
        // The socket also becomes writable when the connect fails; SO_ERROR holds the real
        // outcome.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Err(errno_text(errno));
        if (err != 0) return Err(errno_text(err));
    }
    const int flags = ::fcntl(s.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK);
    return s;
}

void set_socket_timeouts(int fd, std::chrono::milliseconds receive, std::chrono::milliseconds send) {
    // 1500 ms becomes 1 s and 500000 µs; zero means no time limit.
    auto tv = [](std::chrono::milliseconds ms) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(ms.count() / 1000);
        t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
        return t;
    };
    const timeval r = tv(receive), s = tv(send);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

}  // namespace vantle::autoclip
