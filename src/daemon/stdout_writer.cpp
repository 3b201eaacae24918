#include "daemon/stdout_writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "util/fd_io.h"

namespace vantle {

Status StdoutWriter::write_line(const json::Json& value) {
    return write_text_line(json::dump(value));
}

Status StdoutWriter::write_text_line(std::string line) {
    line.push_back('\n');
    std::lock_guard<std::mutex> lk(mu_);
    // Unbuffered: one write per line (retried until whole), so a line is flushed before
    // the lock is released and lines never interleave.
    const auto w = write_all(fd_, line);
    if (!w.ok()) return Err(std::strerror(w.error != 0 ? w.error : EIO));
    return Ok();
}

}  // namespace vantle
