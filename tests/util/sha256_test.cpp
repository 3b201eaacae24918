// SHA-256 against the standard's test vectors, whole and fed in pieces.
#include <gtest/gtest.h>

#include "util/sha256.h"

namespace vantle {
namespace {

TEST(Sha256Test, StandardVectorsWholeAndInPieces) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string million(1000000, 'a');
    EXPECT_EQ(sha256_hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    Sha256 h;
    for (std::size_t at = 0; at < million.size(); at += 4097) h.update(std::string_view(million).substr(at, 4097));
    EXPECT_EQ(digest_hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // The hasher starts over after finishing.
    h.update("abc");
    EXPECT_EQ(digest_hex(h.finish()), sha256_hex("abc"));
}

}  // namespace
}  // namespace vantle
