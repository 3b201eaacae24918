// SipHash-1-3 (one compression round, three finalisation rounds) of a byte string
// under a 128-bit key given as two 64-bit halves.
#pragma once

#include <cstdint>
#include <string_view>

namespace vantle {

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace vantle
