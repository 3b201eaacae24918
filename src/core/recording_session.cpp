/*
 * Holds the process-wide recording flags and the shared session handle, and computes how much
 * replay to keep. The flags are independent atomics, while the handle is swapped and copied under
 * a mutex.
 */
#include "core/recording_session.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace vantle {

std::atomic<bool>& mic_muted() {
    static std::atomic<bool> v{false};
    return v;
}
std::atomic<std::uint32_t>& captured_pid() {
    static std::atomic<std::uint32_t> v{0};
    return v;
}
std::atomic<bool>& session_recording_on() {
    static std::atomic<bool> v{false};
    return v;
}

std::uint32_t hold_seconds(std::uint32_t buffer_seconds, std::uint32_t long_buffer_minutes, bool session_on) {
    if (session_on) return std::max<std::uint32_t>(buffer_seconds, 7200);
    if (long_buffer_minutes == 0) return buffer_seconds;
    // Multiplied in 64 bits because 71,582,789 minutes or more would overflow 32 bits; such values
    // are capped. A 30-second buffer with 10 long minutes gives 600.
    const std::uint64_t minutes = std::uint64_t(long_buffer_minutes) * 60;
    const std::uint32_t long_secs = minutes > std::numeric_limits<std::uint32_t>::max()
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : static_cast<std::uint32_t>(minutes);
    return std::max(buffer_seconds, long_secs);
}

std::uint64_t replay_hold_ms(std::uint32_t hold) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Adds two seconds of margin, so 30 gives 32,000 ms, and saturates instead of wrapping.
    const std::uint32_t secs = hold > kMax - 2 ? kMax : hold + 2;
    return static_cast<std::uint64_t>(secs) * 1000;
}

namespace {
std::mutex g_session_mu;
std::shared_ptr<SessionIdentity> g_session;
}  // namespace

std::uint64_t set_shared_session(std::shared_ptr<SessionIdentity> handle) {
    // Declared outside the lock so that, if this was the last reference, the old session is
    // destroyed after the mutex is released.
    std::shared_ptr<SessionIdentity> previous;
    {
        std::lock_guard lk(g_session_mu);
        previous = std::exchange(g_session, std::move(handle));
    }
    return previous ? previous->owner : 0;
}

std::shared_ptr<SessionIdentity> current_shared_session() {
    // With recording off the result is null even if a handle is still stored.
    if (!session_recording_on().load()) return nullptr;
    std::lock_guard lk(g_session_mu);
    return g_session;
}

}  // namespace vantle
