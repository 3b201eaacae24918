/*
 * One atomic, built on first use, serves the whole process.
 */
#include "capture/capture_flags.h"

namespace vantle::capture {

std::atomic<bool>& hide_own_app() {
    static std::atomic<bool> flag{true};
    return flag;
}

}  // namespace vantle::capture
