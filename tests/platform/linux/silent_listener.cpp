#include "platform/linux/silent_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace vantle::testing {

namespace {

// A listening socket at `address` (its first byte 0 for an abstract name); -1 with errno.
int listen_at(const std::string& address) {
    sockaddr_un sa{};
    if (address.size() >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                            (address[0] == '\0' ? 0 : 1));
    // The queue holds every client that connects during a test without an accept.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

Result<SilentListener> SilentListener::at(const std::filesystem::path& path) {
    const int fd = listen_at(path.string());
    if (fd < 0) return Err("cannot listen at " + path.string() + ": " + std::strerror(errno));
    return SilentListener(fd, path.string());
}

Result<SilentListener> SilentListener::x_display() {
    // Far above the numbers X servers pick for themselves; a taken one is skipped.
    std::random_device rd;
    const int first = 20000 + static_cast<int>(rd() % 20000);
    for (int n = first; n < first + 200; ++n) {
        const std::string name = ":" + std::to_string(n);
        const int fd = listen_at(std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(n));
        if (fd >= 0) return SilentListener(fd, name);
        if (errno != EADDRINUSE) return Err(std::string("cannot listen as an X display: ") + std::strerror(errno));
    }
    return Err("no free X display number");
}

SilentListener::SilentListener(SilentListener&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) {
    other.fd_ = -1;
}

SilentListener::~SilentListener() {
    if (fd_ < 0) return;
    ::close(fd_);
    if (!name_.empty() && name_[0] == '/') ::unlink(name_.c_str());
}

}  // namespace vantle::testing
