// Fuzz target for the game interfaces' HTTP response reader (chunked bodies included):
// any bytes give a response or one of its errors, never a crash or an over-read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "autoclip/sources/http_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = vantle::autoclip::parse_http_response(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r.ok() && r->body.size() > size) __builtin_trap();  // a body is never longer than its input
    return 0;
}
