// Standard output behind one mutex: every reply and event line goes through it, whole
// and flushed before the lock is released.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/reply_writer.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

class StdoutWriter final : public ReplyWriter {
public:
    // Writes to the given descriptor (1 for the daemon; tests use a pipe).
    explicit StdoutWriter(int fd = 1) : fd_(fd) {}

    Status write_line(const json::Json& value) override;
    Status write_text_line(std::string line) override;

private:
    std::mutex mu_;
    int fd_;
};

}  // namespace vantle
