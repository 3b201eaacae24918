// The command channel's output as core sees it: whole lines, each one written at once
// so that replies and events never interleave. The daemon's standard-output writer
// implements it; tests may hand in their own.
#pragma once

#include <memory>
#include <string>

#include "json/reader.h"
#include "util/result.h"

namespace vantle {

class ReplyWriter {
public:
    virtual ~ReplyWriter() = default;
    // Writes the value's compact JSON text and a line feed. The error is the system's
    // text of a failed write.
    virtual Status write_line(const json::Json& value) = 0;
    // Writes an already formatted line (a line feed is added).
    virtual Status write_text_line(std::string line) = 0;
};

using WriterHandle = std::shared_ptr<ReplyWriter>;

}  // namespace vantle
