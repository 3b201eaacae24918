// Writing to descriptors: the loops that write a whole buffer (or a list of pieces)
// through partial writes and signal interruptions, the one file-to-file copy loop, the one writer of standard-error
// lines, and the system's text for an errno value.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/uio.h>

namespace vantle {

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

// One line (a newline added) on standard error, in one write where the system takes it
// whole so that lines of different threads do not interleave. Failures are ignored:
// there is nowhere left to report them.
void write_stderr_line(std::string_view line);

// The system's text for an errno value: "{text} (os error {err})".
std::string errno_text(int err);

}  // namespace vantle
