// Byte buffers: an owned one, and a shared immutable one that copies of a record share
// instead of copying the bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vantle {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace vantle
