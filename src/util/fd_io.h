// Writing to descriptors: the loops that write a whole buffer (or a list of pieces)
// through partial writes and signal interruptions, the one file-to-file copy loop and the
// one in-kernel copy of a file's range, the one writer of standard-error lines, and the
// system's text for an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace vantle {

// Closes the descriptor it holds when it goes (none when negative).
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser();
};

// What a write loop got done.
struct WriteOutcome {
    std::size_t written = 0;  // bytes that went out
    // errno of the write that failed; 0 when everything went out, and also when a write
    // took no bytes at all (the loop stops there rather than spin).
    int error = 0;
    bool complete = false;  // every byte went out

    bool ok() const { return complete; }
};

// Writes all `size` bytes, going on after partial writes and EINTR.
WriteOutcome write_all(int fd, const void* data, std::size_t size);
inline WriteOutcome write_all(int fd, std::string_view bytes) {
    return write_all(fd, bytes.data(), bytes.size());
}

// Writes every byte of the `count` pieces in order, with up to IOV_MAX pieces a call,
// going on after partial writes and EINTR. The pieces are used up on the way: on return
// the entries not fully written describe what is left.
WriteOutcome writev_all(int fd, iovec* iov, std::size_t count);

// Copies everything from the reading position of `in` to its end into `out` (in the
// kernel where the two files allow it, else through a buffer). 0 when done, else the
// errno of the step that failed.
int copy_fd_all(int in, int out);

// The kernel will not copy between these two descriptors (other file systems, a kind of
// file it cannot copy from or to, an old kernel): the caller copies through a buffer.
bool kernel_copy_refused(int err);

// Copies up to `length` bytes from offset `at` of the regular file `in` to the writing
// position of `out` without them passing through this process: copy_file_range into a
// file, splice into a pipe (`out_is_pipe`). Goes on after partial copies and EINTR;
// stops at the end of `in`, or at the first failure (its errno in `error`, else 0).
// Returns the bytes copied: the caller moves the rest the ordinary way.
std::uint64_t copy_range_in_kernel(int in, std::uint64_t at, std::uint64_t length, int out, bool out_is_pipe,
                                   int& error);

// One line (a newline added) on standard error, in one write where the system takes it
// whole so that lines of different threads do not interleave. Failures are ignored:
// there is nowhere left to report them.
void write_stderr_line(std::string_view line);

// The system's text for an errno value: "{text} (os error {err})".
std::string errno_text(int err);

}  // namespace vantle
