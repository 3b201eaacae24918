#include "detection/debug.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
    std::string line(text);
    line.push_back('\n');
    // One write, so lines of different threads do not interleave.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vantle::detection
