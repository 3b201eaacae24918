/*
 * Serves line-by-line JSON requests over a Unix stream socket, handing each parsed one to the
 * shared World. Opening the socket starts an acceptor thread, which starts one thread per
 * connection, so requests from different connections can reach World::control at the same time.
 * These threads sleep in poll without a time limit, and one byte written to a pipe at shutdown
 * wakes them all. They use the Impl through a raw pointer, so the destructor joins them before it
 * lets the Impl go.
 */
#include "platform/sim/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "util/atomic_file.h"
#include "util/threads.h"

namespace vantle::platform::sim {

namespace fs = std::filesystem;

namespace {

// Limit in bytes (1,048,576) on what may stay buffered without a newline. It is checked after each
// read of at most 4096 bytes, so the buffer peaks at 1,052,672 bytes.
constexpr std::size_t kMaxLine = 1 << 20;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop drops what went out and sends the
        // rest. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which
        // by default ends the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

struct ControlSocket::Impl {
    fs::path path;
    std::shared_ptr<World> world;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stop{false};
    std::thread acceptor;
    std::mutex mu;
    std::vector<std::thread> clients;
    std::vector<int> client_fds;

    void serve(int fd) {
        std::string buf;
        char chunk[4096];
        while (!stop.load()) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // The wake byte is left unread, so the pipe stays readable for every thread that polls
            // it. Testing it before the read makes shutdown win over waiting input.
            if (p[1].revents) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                // A blank line gets no answer, so a client must not wait for one.
                if (line.empty()) continue;
                json::Json answer;
                auto req = json::parse_json(line);
                if (!req.ok())
                    answer = json::Json{{"ok", false}, {"error", req.error()}};
                else
                    answer = world->control(*req);
                if (!write_all(fd, json::dump(answer) + "\n")) return;
            }
            if (buf.size() > kMaxLine) {
                (void)write_all(fd, "{\"error\":\"line too long\",\"ok\":false}\n");
                return;
            }
        }
    }

    void accept_loop() {
        while (!stop.load()) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lk(mu);
            // The descriptor stays open and listed until the destructor. The client thread only
            // shuts it down: closing it there would let the system reuse the number, and the
            // destructor would then close someone else's descriptor.
            client_fds.push_back(fd);
            clients.emplace_back([this, fd] {
                set_current_thread_name("sim-control");
                serve(fd);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    }
};

ControlSocket::ControlSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

const fs::path& ControlSocket::path() const { return impl_->path; }

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(const fs::path& path,
                                                           std::shared_ptr<World> world) {
    const std::string final_path = path.string();
    struct stat st {};
    // lstat does not follow links, so a symbolic link here is refused even if it leads to a
    // socket.
    if (::lstat(final_path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Err(final_path + " exists and is not a socket");
        ::unlink(final_path.c_str());
    }
    // Bound in a private folder first, so the socket is never reachable with wider
    // permissions, then moved into place.
    std::string tmpl = (path.parent_path() / ".sim-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return Err("sim socket: " + errno_text(errno));
    const std::string tmp_sock = tmpl + "/s";
    auto cleanup_dir = [&] {
        ::unlink(tmp_sock.c_str());
        ::rmdir(tmpl.c_str());
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Both sizes must leave room for the closing NUL: the temporary path is bound here, and
    // clients need the final one to fit in their own address.
    if (tmp_sock.size() >= sizeof addr.sun_path || final_path.size() >= sizeof addr.sun_path) {
        cleanup_dir();
        return Err("sim socket: the path is too long for a socket");
    }
    std::memcpy(addr.sun_path, tmp_sock.c_str(), tmp_sock.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        cleanup_dir();
        return Err("sim socket: " + errno_text(errno));
    }
    // listen comes before rename, so whoever finds the final path can connect at once and waits in
    // the backlog until the acceptor runs.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(tmp_sock.c_str(), 0600) != 0 || ::listen(fd, 8) != 0 ||
        ::rename(tmp_sock.c_str(), final_path.c_str()) != 0) {
        // Saved first because close and the cleanup can overwrite errno.
        const int err = errno;
        ::close(fd);
        cleanup_dir();
        return Err("sim socket: " + errno_text(err));
    }
    ::rmdir(tmpl.c_str());

    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->world = std::move(world);
    impl->listen_fd = fd;
    if (::pipe2(impl->wake, O_CLOEXEC) != 0) {
        ::close(fd);
        ::unlink(final_path.c_str());
        return Err("sim socket: " + errno_text(errno));
    }
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] {
        set_current_thread_name("sim-control");
        raw->accept_loop();
    });
    return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
}

ControlSocket::~ControlSocket() {
    impl_->stop.store(true);
    if (impl_->wake[1] >= 0) (void)!::write(impl_->wake[1], "x", 1);
    // The acceptor goes first: once it has ended, no client thread can be added and the swapped
    // list is complete. Descriptors are closed last, after the threads that use them have ended.
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    std::vector<std::thread> clients;
    {
        std::lock_guard lk(impl_->mu);
        clients.swap(impl_->clients);
    }
    for (auto& t : clients) t.join();
    for (int fd : impl_->client_fds) ::close(fd);
    ::close(impl_->listen_fd);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    ::unlink(impl_->path.c_str());
}

}  // namespace vantle::platform::sim
