// The in-memory replay buffer kept in the daemon state.
#pragma once

#include <atomic>
#include <cstdint>

namespace vantle {

class ReplayBuffer {
public:
    ReplayBuffer(std::uint64_t capacity_ms, std::uint64_t buffer_id)
        : capacity_ms_(capacity_ms), buffer_id_(buffer_id) {}

    std::uint64_t capacity_ms() const { return capacity_ms_; }
    std::uint64_t buffer_id() const { return buffer_id_; }
    // Length of what the buffer holds, in milliseconds.
    std::uint64_t buffered_ms() const { return buffered_ms_; }

private:
    std::uint64_t capacity_ms_;
    std::uint64_t buffer_id_;
    std::uint64_t buffered_ms_ = 0;
};

// The next value of the process-wide buffer id counter (starts at 1).
std::uint64_t next_buffer_id();

// (buffer_seconds + 2) * 1000, the sum saturating at the largest u32 first.
std::uint64_t buffer_capacity_ms(std::uint32_t buffer_seconds);

}  // namespace vantle
