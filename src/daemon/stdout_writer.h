// Standard output behind one mutex: every reply and event line goes through it, whole
// and flushed before the lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

class StdoutWriter {
public:
    // Writes to the given descriptor (1 for the daemon; tests use a pipe).
    explicit StdoutWriter(int fd = 1) : fd_(fd) {}

    // Writes the value's compact JSON text and a line feed. The error is the system's
    // text of a failed write.
    Status write_line(const json::Json& value);
    // Writes an already formatted line (a line feed is added).
    Status write_text_line(std::string line);

private:
    std::mutex mu_;
    int fd_;
};

using WriterHandle = std::shared_ptr<StdoutWriter>;

}  // namespace vantle
