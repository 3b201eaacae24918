/*
 * Keeps each secret in its own file inside a "secrets" folder, named by joining service and
 * account with a dot. Reading opens the folder, then the file relative to that descriptor, and
 * checks the opened file itself before taking any bytes, so the checks and the read concern the
 * same file. Writing creates the folder first and leaves the replacement to the atomic file
 * helper. One mutex per store keeps its three operations from overlapping.
 */
#include "platform/secret_store.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxSecretBytes = 64 * 1024;

struct ClosingFd {
    int fd = -1;
    ~ClosingFd() {
        if (fd >= 0) ::close(fd);
    }
};

class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(fs::path folder) : dir_(std::move(folder) / "secrets") {}

    Result<std::optional<std::string>> get(std::string_view service,
                                           std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu_);
        ClosingFd d;
        d.fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (d.fd < 0) {
            // No folder means nothing has been stored yet: an empty optional, not an error.
            if (errno == ENOENT) return std::optional<std::string>();
            return Err(dir_.string() + ": " + errno_text(errno));
        }
        const std::string name = item_name(service, account);
        ClosingFd f;
        // O_NONBLOCK keeps the open from hanging on a named pipe with no writer; the regular-file
        // test below then turns the pipe away.
        f.fd = ::openat(d.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (f.fd < 0) {
            const int err = errno;
            if (err == ENOENT) return std::optional<std::string>();
            if (err == ELOOP) return Err(name + " is a symbolic link");
            return Err(name + ": " + errno_text(err));
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) return Err(name + ": " + errno_text(errno));
        if (!S_ISREG(st.st_mode)) return Err(name + " is not a regular file");
        if (st.st_uid != ::geteuid()) return Err(name + " belongs to another user");
        // Any group or other bit refuses the file: 0640 & 077 leaves 040, while 0600 leaves 0.
        if ((st.st_mode & 077) != 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            return Err(name + " is open to other users (mode " + mode + ")");
        }
        if (static_cast<std::uint64_t>(st.st_size) > kMaxSecretBytes) return Err(name + " is too large");
        std::string out;
        char buf[4096];
        while (true) {
            const ssize_t n = ::read(f.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Err(name + ": " + errno_text(errno));
            if (n == 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            // Counted again while reading, since the file may grow after fstat: 65536 bytes pass,
            // 65537 do not.
            if (out.size() > kMaxSecretBytes) return Err(name + " is too large");
        }
        return std::optional<std::string>(std::move(out));
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard<std::mutex> lk(mu_);
        VANTLE_TRY(create_private_dirs(dir_));
        return write_secret_file_atomic(dir_ / item_name(service, account), secret);
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu_);
        const fs::path p = dir_ / item_name(service, account);
        // Removing an absent secret succeeds, so the call can be repeated.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
        return Ok();
    }

private:
    static std::string item_name(std::string_view service, std::string_view account) {
        return std::string(service) + "." + std::string(account);
    }

    std::mutex mu_;
    fs::path dir_;
};

}  // namespace

std::shared_ptr<SecretStore> file_secret_store(fs::path folder) {
    return std::make_shared<FileSecretStore>(std::move(folder));
}

}  // namespace vantle::platform
