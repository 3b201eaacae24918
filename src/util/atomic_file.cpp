#include "util/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fd_io.h"

namespace vantle {

namespace {

std::string unique_suffix() {
    thread_local std::mt19937_64 rng{std::random_device{}() ^
                                     static_cast<std::uint64_t>(::getpid()) << 32};
    return fmt::format(".{:016x}.tmp", rng());
}

}  // namespace

Status create_private_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return Ok();
    if (!dir.has_parent_path() || dir.parent_path() == dir) return Ok();
    VANTLE_TRY(create_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err(fmt::format("can't create {}: {}", dir.string(), errno_text(errno)));
    return Ok();
}

namespace {

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                    bool keep_existing_mode) {
    const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    VANTLE_TRY(create_private_dirs(dir));
    // Keep the mode of a file that is already there (a private file stays private).
    struct stat st {};
    if (keep_existing_mode && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    const std::string tmp = path.string() + unique_suffix();
    FdCloser f;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f.fd < 0) return Err(errno_text(errno));
    if (::fchmod(f.fd, mode) != 0 || !write_all(f.fd, bytes).ok() || ::fsync(f.fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Err(errno_text(err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Err(errno_text(err));
    }
    FdCloser d;
    d.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) (void)::fsync(d.fd);
    return Ok();
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode) {
    return write_atomic(path, bytes, mode, true);
}

Status write_secret_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
    return write_atomic(path, bytes, 0600, false);
}

int open_new_file(const std::filesystem::path& path, mode_t mode) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    FdCloser f;
    f.fd = open_new_file(path, mode);
    if (f.fd < 0) return Err(errno_text(errno));
    const WriteOutcome w = write_all(f.fd, bytes);
    if (!w.ok()) return Err(errno_text(w.error ? w.error : EIO));
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return Err(errno_text(errno));
    return Ok();
}

namespace {

// Opens a regular file for reading. O_NONBLOCK keeps a pipe without a writer (or a
// device) from holding the open; the kind is then told by the open file itself, so a
// pipe swapped in after any earlier look is refused too. A regular file reads as it
// would have without the flag, which is taken off again for the reads.
Result<int> open_regular_file(const std::filesystem::path& path, struct stat& st) {
    FdCloser f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (f.fd < 0) return Err(errno_text(errno));
    if (::fstat(f.fd, &st) != 0) return Err(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Err("not a regular file");
    const int flags = ::fcntl(f.fd, F_GETFL);
    if (flags < 0 || ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return Err(errno_text(errno));
    const int fd = f.fd;
    f.fd = -1;
    return fd;
}

// Reads from `fd` into `out` until the end, or until `out` holds `limit` bytes.
Status read_up_to(int fd, std::string& out, std::size_t limit) {
    std::size_t got = 0;
    while (got < limit) {
        if (got == out.size()) out.resize(std::min(limit, out.size() + 4096));
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(errno_text(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return Ok();
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    auto fd = open_regular_file(path, st);
    if (!fd) return Err(fd.error());
    FdCloser f(*fd);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Err("file is too large");
    std::string out;
    out.resize(static_cast<std::size_t>(st.st_size));
    // One byte past the limit tells a file that grew beyond it since the look at its size.
    const std::size_t limit = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
    if (auto read = read_up_to(f.fd, out, limit); !read) return Err(read.error());
    if (out.size() > max_bytes) return Err("file is too large");
    return out;
}

Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes) {
    struct stat st {};
    auto fd = open_regular_file(path, st);
    if (!fd) return Err(fd.error());
    FdCloser f(*fd);
    std::string out;
    out.resize(std::min(max_bytes, static_cast<std::size_t>(st.st_size)));
    if (auto read = read_up_to(f.fd, out, max_bytes); !read) return Err(read.error());
    return out;
}

}  // namespace vantle
