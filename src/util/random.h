// The one source of random bytes: the kernel's generator (getrandom), for tokens,
// seeds and nonces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantle {

// Fills `out` with `size` random bytes from the operating system.
void random_bytes(void* out, std::size_t size);
// A random unsigned 64-bit number.
std::uint64_t random_u64();

}  // namespace vantle
