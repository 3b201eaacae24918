// Saturating arithmetic on unsigned counters (milliseconds, bytes, samples): a sum or
// product that would wrap stops at the largest value, a difference that would go below
// zero stops at zero.
#pragma once

#include <cstdint>
#include <limits>

namespace vantle {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a > max - b ? max : a + b;
}

constexpr std::uint32_t sat_add_u32(std::uint32_t a, std::uint32_t b) {
    constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
    return a > max - b ? max : a + b;
}

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return a != 0 && b > max / a ? max : a * b;
}

}  // namespace vantle
