// Fuzz target for Rocket League's stream splitter: the input is fed whole and in pieces
// of a size its first byte picks. Either way the splitter ends without a crash, a deep
// recursion or an over-read, and never holds more than it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "autoclip/sources/rl_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = 1 + data[0] % 17;
    const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
    vantle::autoclip::JsonStreamSplitter whole, cut;
    std::vector<vantle::json::Json> a, b;
    whole.feed(in, a);
    for (std::size_t i = 0; i < in.size(); i += step) cut.feed(in.substr(i, step), b);
    if (whole.buffered() > in.size() || cut.buffered() > in.size()) __builtin_trap();
    return 0;
}
