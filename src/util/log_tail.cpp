/*
 * Reads what a growing log gained since the last call, with the offset in the caller's LogTail as
 * the only memory between calls. Each call opens the path anew, picks a start from the offset and
 * the current size, reads up to that size and hands out the text up to the last line feed.
 */
#include "util/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/text.h"

namespace vantle {

namespace {

struct TailFd {
    int fd = -1;
    ~TailFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::uint64_t> log_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read_new_log_lines(LogTail& tail) {
    TailFd f{::open(tail.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < tail.offset) tail.offset = 0;
    // A 10 MiB file with offset 0 starts at 2097152, which is 8 MiB before its end.
    const std::uint64_t start = std::max(tail.offset, size > kLogTailWindow ? size - kLogTailWindow : 0);
    tail.offset = start;
    if (start == size) return std::nullopt;
    // Only up to the size seen above: what the game writes meanwhile waits for the next call.
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(f.fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;  // shrank under us: what was read is all there is
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    const auto nl = bytes.rfind('\n');
    if (nl == std::string::npos) return std::nullopt;
    bytes.resize(nl + 1);
    // With start 100 and "ab\ncd" read, the offset becomes 103, so "cd" is read again next time.
    tail.offset = start + nl + 1;
    return text::lossy_utf8(bytes);
}

}  // namespace vantle
