// SipHash-1-3 against the hashes Python computes for bytes with PYTHONHASHSEED=0
// (SipHash-1-3 with two zero keys, read as a signed 64-bit value).
#include <gtest/gtest.h>

#include "util/siphash.h"

namespace vantle {
namespace {

TEST(SipHash13, MatchesPythonBytesHashesWithZeroKeys) {
    struct Case {
        std::string_view bytes;
        std::int64_t python;
    };
    const Case cases[] = {
        {std::string_view("abc\xff", 4), -1222198482973350627LL},
        // Two full blocks and a tail of three.
        {"0123456789abcdefXYZ", 2899885535711926331LL},
        // Exactly one block: the length byte alone fills the last word.
        {"12345678", 3785724242978802311LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<std::int64_t>(siphash13(0, 0, c.bytes)), c.python) << c.bytes;
}

}  // namespace
}  // namespace vantle
