/*
 * Puts trace output behind a once-initialised static that racing threads may share; when it is
 * off, callers have still paid for building the text they pass.
 */
#include "detection/debug.h"

#include <cstdlib>
#include <cstring>

#include "util/fd_io.h"

namespace vantle::detection {

bool detect_debug() {
    static const bool on = [] {
        const char* v = std::getenv("VANTLE_DETECT_DEBUG");
        return v != nullptr && (std::strcmp(v, "1") == 0 || std::strcmp(v, "yes") == 0 || std::strcmp(v, "true") == 0);
    }();
    return on;
}

void debug_line(std::string_view text) {
    if (!detect_debug()) return;
    write_stderr_line(text);
}

}  // namespace vantle::detection
