/*
 * Moves bytes between descriptors until the whole amount is through or a call fails for good. Each
 * loop retries EINTR, goes on after a short transfer and hands errno back by value, so a caller
 * need not read errno afterwards. write_all is the base: the buffered half of copy_fd_all and
 * write_stderr_line both end in it, while writev_all does the same for lists of pieces.
 * Descriptors stay open and belong to the caller, except one held by an FdCloser.
 */
#include "util/fd_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

namespace vantle {

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}


// Both copy_file_range offsets are null, so the two file positions move with each copy. That lets
// the read and write loop go on after the last byte the kernel copied, with no seek.
int copy_fd_all(int in, int out) {
    // copy_file_range keeps the bytes in the kernel (as cp does); file systems and
    // kernels that refuse it take the buffered loop from where it stopped.
    (void)::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (!kernel_copy_refused(errno)) return errno;
        break;
    }
    std::vector<char> buf(std::size_t(1) << 20);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        const auto w = write_all(out, buf.data(), static_cast<std::size_t>(n));
        // A write that took nothing leaves error at 0, which would read as success here, so EIO
        // stands in.
        if (!w.ok()) return w.error != 0 ? w.error : EIO;
    }
}

bool kernel_copy_refused(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF;
}

std::uint64_t copy_range_in_kernel(int in, std::uint64_t at, std::uint64_t length, int out, bool out_is_pipe,
                                   int& error) {
    error = 0;
    std::uint64_t done = 0;
    while (done < length) {
        // At most 1 GiB a call: 2.5 GiB goes as 1, 1 and 0.5 GiB when each call is filled. Passing
        // `from` leaves the reading position of `in` alone.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, std::size_t(1) << 30));
        auto from = static_cast<off_t>(at + done);
        const ssize_t n = out_is_pipe ? ::splice(in, &from, out, nullptr, want, SPLICE_F_MOVE)
                                      : ::copy_file_range(in, &from, out, nullptr, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

WriteOutcome write_all(int fd, const void* data, std::size_t size) {
    WriteOutcome r;
    const auto* p = static_cast<const char*>(data);
    while (r.written < size) {
        const ssize_t n = ::write(fd, p + r.written, size - r.written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            return r;
        }
        // Not ok() although error is 0, so callers must test ok() rather than error.
        if (n == 0) return r;
        r.written += static_cast<std::size_t>(n);
    }
    r.complete = true;
    return r;
}

WriteOutcome writev_all(int fd, iovec* iov, std::size_t count) {
    WriteOutcome r;
    std::size_t i = 0;
    while (i < count && iov[i].iov_len == 0) ++i;
    while (i < count) {
        const int pieces = static_cast<int>(std::min<std::size_t>(count - i, IOV_MAX));
        const ssize_t n = ::writev(fd, iov + i, pieces);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.error = errno;
            return r;
        }
        if (n == 0) return r;
        r.written += static_cast<std::size_t>(n);
        // Uses up n bytes from the pieces: with lengths 5 and 10 and n = 7, the first is emptied,
        // then the second moves on by 2 and keeps 8.
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            if (left >= iov[i].iov_len) {
                left -= iov[i].iov_len;
                iov[i].iov_len = 0;
                ++i;
            } else {
                iov[i].iov_base = static_cast<std::uint8_t*>(iov[i].iov_base) + left;
                iov[i].iov_len -= left;
                left = 0;
            }
        }
        while (i < count && iov[i].iov_len == 0) ++i;
    }
    r.complete = true;
    return r;
}

void write_stderr_line(std::string_view line) {
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out.push_back('\n');
    (void)write_all(STDERR_FILENO, out);
}

std::string errno_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text (which may not be buf).
    const char* s = ::strerror_r(err, buf, sizeof buf);
    return fmt::format("{} (os error {})", s, err);
}

}  // namespace vantle
