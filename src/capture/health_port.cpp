/*
 * Keeps the installed counter in a function-local static, made at its first use. Counting copies
 * it under the mutex and calls the copy once the lock is released, so a counter may install
 * another without deadlocking.
 */
#include "capture/health_port.h"

#include <mutex>

namespace vantle::capture {

namespace {
struct TroubleCounter {
    std::mutex mu;
    std::function<void(CaptureTrouble)> counter;
};
TroubleCounter& trouble_counter() {
    static TroubleCounter c;
    return c;
}
}  // namespace

void set_capture_trouble_counter(std::function<void(CaptureTrouble)> counter) {
    auto& c = trouble_counter();
    std::lock_guard lk(c.mu);
    c.counter = std::move(counter);
}

void count_capture_trouble(CaptureTrouble what) {
    std::function<void(CaptureTrouble)> counter;
    {
        auto& c = trouble_counter();
        std::lock_guard lk(c.mu);
        counter = c.counter;
    }
    if (counter) counter(what);
}

}  // namespace vantle::capture
