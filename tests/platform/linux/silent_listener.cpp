/*
 * Both servers start from one helper that binds and listens on a Unix stream socket.
 * SilentListener stops there and leaves its clients in the kernel's queue. MuteBus runs a thread
 * that polls a stop pipe, the listening socket and its clients, answers authentication lines until
 * BEGIN, then reads and discards. A mutex guards the two counters that thread shares with callers.
 */
#include "platform/linux/silent_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace vantle::testing {

namespace {

// A listening socket at `address` (its first byte 0 for an abstract name); -1 with errno.
int listen_at(const std::string& address) {
    sockaddr_un sa{};
    // Equality is refused too, which keeps a byte for the terminating zero: a 108-byte sun_path
    // takes 107 characters.
    if (address.size() >= sizeof(sa.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, address.data(), address.size());
    // An abstract name is exactly the bytes counted, so a trailing zero would make it another
    // name; a file path counts its zero: "/tmp/a" adds 6 + 1 to the offset.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                            (address[0] == '\0' ? 0 : 1));
    // The queue holds every client that connects during a test without an accept.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // close may overwrite errno, which x_display compares with EADDRINUSE.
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
    // Starts at 20000 to 39999, so the last number tried is at most 40198.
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
    // The moved-from object's destructor then neither closes the socket nor unlinks its file.
    other.fd_ = -1;
}

SilentListener::~SilentListener() {
    if (fd_ < 0) return;
    ::close(fd_);
    // A display name starts with ':' and has no file to remove; its abstract name goes with the
    // socket.
    if (!name_.empty() && name_[0] == '/') ::unlink(name_.c_str());
}

Result<std::unique_ptr<MuteBus>> MuteBus::at(const std::filesystem::path& path) {
    const int fd = listen_at(path.string());
    if (fd < 0) return Err("cannot listen at " + path.string() + ": " + std::strerror(errno));
    return std::unique_ptr<MuteBus>(new MuteBus(fd, path));
}

MuteBus::MuteBus(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    // The thread keeps this pointer, so the object must not move; at() therefore returns it on the
    // heap.
    thread_ = std::thread([this] { serve(); });
}

MuteBus::~MuteBus() {
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    // Joined before the closes, as serve still polls these descriptors.
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, stop_[0], stop_[1]})
        if (fd >= 0) ::close(fd);
    ::unlink(path_.c_str());
}

int MuteBus::clients_in() const {
    std::lock_guard lk(mu_);
    return in_;
}

int MuteBus::clients_gone() const {
    std::lock_guard lk(mu_);
    return gone_;
}

void MuteBus::serve() {
    struct Client {
        int fd;
        std::string pending;  // authentication lines not yet complete
        bool in = false;      // past BEGIN: nothing is answered any more
    };
    std::vector<Client> clients;
    // The replies of a bus that takes EXTERNAL (the peer's credentials) at its word.
    auto answer = [](std::string_view line) -> std::string_view {
        // Without an identity on the line the client is asked for one; its DATA line then gets the
        // OK.
        if (line == "AUTH EXTERNAL") return "DATA\r\n";
        if (line.rfind("AUTH EXTERNAL ", 0) == 0 || line.rfind("DATA", 0) == 0)
            return "OK 0123456789abcdef0123456789abcdef\r\n";
        if (line == "NEGOTIATE_UNIX_FD") return "AGREE_UNIX_FD\r\n";
        return "REJECTED EXTERNAL\r\n";
    };
    for (;;) {
        // Slots 0 and 1 are fixed and client i sits in slot i + 2, which the loop below relies on.
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
        for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client has no slot in this pass and is first read in the next one.
            if (c >= 0) clients.push_back({c, {}});
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client& c = clients[i - 2];
            char buf[4096];
            const ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(c.fd);
                // Only marked here: erasing now would shift later clients away from their slots.
                c.fd = -1;
                // Counting just those past BEGIN keeps gone_ from exceeding in_.
                if (c.in) {
                    std::lock_guard lk(mu_);
                    ++gone_;
                }
                continue;
            }
            // Calls are still read, so that the client's hang-up is noticed.
            if (c.in) continue;
            c.pending.append(buf, static_cast<std::size_t>(n));
            // The credentials byte that opens the conversation.
            if (!c.pending.empty() && c.pending.front() == '\0') c.pending.erase(0, 1);
            // A read may end mid-line: "DATA\r\nBEG" answers DATA and keeps "BEG" for the next
            // read.
            for (std::size_t end; !c.in && (end = c.pending.find("\r\n")) != std::string::npos;) {
                const std::string line = c.pending.substr(0, end);
                c.pending.erase(0, end + 2);
                if (line == "BEGIN") {
                    c.in = true;
                    std::lock_guard lk(mu_);
                    ++in_;
                    break;
                }
                const std::string_view reply = answer(line);
                (void)!::write(c.fd, reply.data(), reply.size());
            }
        }
        std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
    }
    for (const auto& c : clients) ::close(c.fd);
}

}  // namespace vantle::testing
