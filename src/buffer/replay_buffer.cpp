#include "buffer/replay_buffer.h"

#include <limits>

namespace vantle {

std::uint64_t next_buffer_id() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

std::uint64_t buffer_capacity_ms(std::uint32_t buffer_seconds) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    const std::uint32_t secs = buffer_seconds > kMax - 2 ? kMax : buffer_seconds + 2;
    return static_cast<std::uint64_t>(secs) * 1000;
}

}  // namespace vantle
