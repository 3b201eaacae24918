/*
 * Sends each log line to standard error, then to a bounded in-memory ring, then to the log file if
 * one is open. The ring and the file slot have separate mutexes, taken one after the other and
 * never together, so lines from several threads may be ordered differently in the two. Lines
 * logged before open_program_log() reach only standard error and the ring. A separately installed
 * terminate handler reports the exception that ends the process before it passes control on.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "core/clock.h"
#include "util/threads.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

struct Ring {
    std::mutex m;
    std::deque<std::string> lines;
};

// "No paths, no file" until open_program_log; then set once: an open file or "no file".
struct FileSlot {
    std::mutex m;
    bool set = false;
    int fd = -1;
    std::uint64_t written = 0;
    std::filesystem::path current;
    std::filesystem::path previous;
};

// Both live until the process ends (never destroyed), so that threads still logging
// while static objects are torn down at exit find them intact.
Ring& ring() {
    static Ring* r = new Ring;
    return *r;
}

FileSlot& slot() {
    static FileSlot* s = new FileSlot;
    return *s;
}

// Reads the clock once, so seconds and milliseconds belong to the same moment; 7,400,000 ns is
// printed as ".007".
std::string local_time_text(const char* format, bool with_millis) {
    const timespec ts = now_wall_timespec();
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    std::string out(buf, n);
    if (with_millis) out += fmt::format(".{:03}", ts.tv_nsec / 1'000'000);
    return out;
}

void write_stderr(const std::string& text) { (void)write_all(STDERR_FILENO, text); }

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Copies the whole log (read through its descriptor) over the previous log.
bool copy_over_previous(int fd, const std::filesystem::path& previous) {
    const int out = ::open(previous.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           0600);
    if (out < 0) return false;
    std::string buf(64 * 1024, '\0');
    off_t offset = 0;
    bool ok = true;
    while (true) {
        // pread takes its position from `offset`, so the copy starts at byte 0 although the
        // descriptor stands at the end of the log.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(out, buf.data(), static_cast<std::size_t>(n)).ok()) {
            ok = false;
            break;
        }
        offset += n;
    }
    // close can report a write error that came late. Counting it as a failure keeps the caller
    // from truncating a log whose copy is incomplete.
    if (::close(out) != 0) ok = false;
    return ok;
}

// Called with the slot locked. False when the line must not go to the file this time.
bool rotate_if_due(FileSlot& s) {
    // Tested before the write, so a line that crosses the limit still goes in whole: at 8,388,600
    // bytes a 100-byte line is written, and the next line finds 8,388,700 and rotates first.
    if (s.written <= LOG_ROTATE_ABOVE) return true;
    // The copy must succeed before the truncate below. On failure the line skips the file and
    // `written` stays above the limit, so the next line tries again.
    if (!copy_over_previous(s.fd, s.previous)) return false;
    while (::ftruncate(s.fd, 0) != 0) {
        if (errno != EINTR) return false;
    }
    // Truncating does not move the file offset; without this seek the next write would land at the
    // old position, after a gap of zero bytes.
    if (::lseek(s.fd, 0, SEEK_SET) < 0) return false;
    s.written = 0;
    return true;
}

void write_to_file(const std::string& line_with_lf) {
    FileSlot& s = slot();
    std::lock_guard lock(s.m);
    if (s.fd < 0) return;
    if (!rotate_if_due(s)) return;
    s.written += write_all(s.fd, line_with_lf).written;
}

// Creates `dir` and its missing parents 0700.
bool make_log_folder(const std::filesystem::path& dir, int& err) {
    struct stat st{};
    // stat follows links, so a link to a folder is accepted as the log folder.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        err = ENOTDIR;
        return false;
    }
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir && !make_log_folder(parent, err)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno;
        return false;
    }
    return true;
}

std::atomic<std::terminate_handler> g_previous_terminate{nullptr};
std::atomic<bool> g_hook_installed{false};
// Per thread, so a second terminate raised while this thread is still reporting skips the report
// instead of recursing.
thread_local bool t_in_terminate = false;

[[noreturn]] void panic_terminate() {
    if (!t_in_terminate) {
        t_in_terminate = true;
        try {
            report_panic(panic_payload_text(std::current_exception()));
        } catch (...) {
        }
    }
    // Calling itself as the previous handler would recurse without end, hence the comparison. The
    // abort covers a previous handler that is absent or returns.
    if (std::terminate_handler previous = g_previous_terminate.load();
        previous != nullptr && previous != &panic_terminate)
        previous();
    std::abort();
}

}  // namespace

void write_log_line(std::string_view text) {
    try {
        std::string line = "[" + local_time_text("%H:%M:%S", true) + "] ";
        line.append(text);
        line.push_back('\n');
        write_stderr(line);
        {
            Ring& r = ring();
            std::lock_guard lock(r.m);
            if (r.lines.size() >= LOG_RING_LINES) r.lines.pop_front();
            // The ring keeps the line without its line feed.
            r.lines.emplace_back(line, 0, line.size() - 1);
        }
        write_to_file(line);
    } catch (...) {
        // Logging never fails its caller; an allocation failure loses the line.
    }
}

void open_program_log(const std::filesystem::path& log_folder) {
    std::string complaint;
    {
        FileSlot& s = slot();
        std::lock_guard lock(s.m);
        if (s.set) return;
        // Set before anything can fail: later calls do not retry a failed open, and
        // program_log_paths() still names both files.
        s.set = true;
        s.current = log_folder / "vantle.log";
        s.previous = log_folder / "vantle.prev.log";

        int err = 0;
        if (!make_log_folder(log_folder, err)) {
            complaint = "[vantle/log] can't create " + log_folder.string() + ": " + os_error_text(err);
        } else {
            ::rename(s.current.c_str(), s.previous.c_str());  // no previous log is fine
            // The mode argument applies only to a newly created file, so the fchmod below also
            // covers one the rename left in place.
            const int fd = ::open(s.current.c_str(),  // read back when it is rotated
                                  O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                complaint = "[vantle/log] not logging to " + s.current.string() + ": " +
                            os_error_text(errno);
            } else {
                ::fchmod(fd, 0600);
                s.fd = fd;
                s.written = 0;
            }
        }
    }
    // Runs after the slot's lock is released, because write_log_line takes the same non-recursive
    // mutex through write_to_file. A complaint goes to standard error alone, not to the ring.
    if (!complaint.empty()) {
        write_stderr(complaint + "\n");
        return;
    }
    write_log_line("log: vantle " + std::string(PROGRAM_VERSION) + " starting, " +
                   local_time_text("%Y-%m-%d %H:%M:%S%z", false));
}

std::optional<ProgramLogPaths> program_log_paths() {
    FileSlot& s = slot();
    std::lock_guard lock(s.m);
    if (!s.set) return std::nullopt;
    return ProgramLogPaths{s.current, s.previous};
}

std::vector<std::string> log_ring_snapshot() {
    Ring& r = ring();
    std::lock_guard lock(r.m);
    return {r.lines.begin(), r.lines.end()};
}

void install_panic_hook() {
    // Only the first caller gets past the exchange; a second set_terminate would return this very
    // handler as the previous one.
    if (g_hook_installed.exchange(true)) return;
    g_previous_terminate.store(std::set_terminate(&panic_terminate));
}

namespace log_testing {

// Closes the file and returns the slot and the ring to their initial state; the terminate handler
// stays installed.
void reset_for_tests() {
    {
        FileSlot& s = slot();
        std::lock_guard lock(s.m);
        if (s.fd >= 0) ::close(s.fd);
        s.set = false;
        s.fd = -1;
        s.written = 0;
        s.current.clear();
        s.previous.clear();
    }
    Ring& r = ring();
    std::lock_guard lock(r.m);
    r.lines.clear();
}

std::uint64_t written_count() {
    FileSlot& s = slot();
    std::lock_guard lock(s.m);
    return s.written;
}

void set_written_count(std::uint64_t n) {
    FileSlot& s = slot();
    std::lock_guard lock(s.m);
    s.written = n;
}

}  // namespace log_testing

}  // namespace vantle
