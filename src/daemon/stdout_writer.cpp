#include "daemon/stdout_writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace vantle {

Status StdoutWriter::write_line(const json::Json& value) {
    return write_text_line(json::dump(value));
}

Status StdoutWriter::write_text_line(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(mu_);
    // Unbuffered: one write per line (retried until whole), so a line is flushed before
    // the lock is released and lines never interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err(std::strerror(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return Ok();
}

}  // namespace vantle
