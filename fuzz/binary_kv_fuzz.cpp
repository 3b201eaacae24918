// Fuzz target for Steam's binary KeyValues reader: any bytes give entries or an error,
// never a crash, a deep recursion or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autoclip/sources/binary_kv.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = vantle::autoclip::parse_binary_kv(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)r;
    return 0;
}
