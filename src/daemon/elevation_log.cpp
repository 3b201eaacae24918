/*
 * Builds one stamped line, appends it to a size-limited file in the private folder and echoes the
 * message on standard error. The file is opened and closed for each line, so no descriptor or lock
 * is kept between calls.
 */
#include "daemon/elevation_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include <fmt/core.h>

#include "core/clock.h"
#include "core/folders.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

std::string local_stamp() {
    const timespec ts = now_wall_timespec();
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    // Whole milliseconds, cut and not rounded, padded to three digits: 45,678,901 ns gives ".045".
    return fmt::format("{}.{:03}", std::string_view(buf, n), ts.tv_nsec / 1'000'000);
}

}  // namespace

void elevation_log(std::string_view label, std::string_view message) {
    try {
        const std::string line = fmt::format("[{}] [{}] [pid={}] {}\n", local_stamp(), label,
                                             ::getpid(), message);
        if (auto dir = private_runtime_dir()) {
            const auto path = *dir / "vantle-elevation.log";
            const auto previous = *dir / "vantle-elevation.prev.log";
            struct stat st{};
            // lstat looks at a link itself, so only a regular file is set aside; one of exactly
            // 8,388,608 bytes still stays. The rename comes before the open, so O_CREAT then
            // begins a new file.
            if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) > ELEVATION_LOG_LIMIT)
                ::rename(path.c_str(), previous.c_str());  // a failed rename is ignored
            const int fd = ::open(path.c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)write_all(fd, line);
                ::close(fd);
            }
        }
        // Outside the folder check, so the echo still appears when there is no private folder or
        // the file cannot be opened.
        write_stderr_line(fmt::format("[vantle/{}] {}", label, message));
    } catch (...) {
        // Never fails its caller.
    }
}

}  // namespace vantle
