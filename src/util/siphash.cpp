/*
 * Computes a keyed 64-bit hash: the key halves are mixed into four state words, the input is
 * absorbed as little-endian eight-byte words, and three more rounds stir the state before it is
 * folded into one value.
 */
#include "util/siphash.h"

#include <bit>
#include <cstring>

namespace vantle {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le64(const unsigned char* p) {
    std::uint64_t m = 0;
    // Byte 7 is shifted in first and byte 0 ends up lowest, so the result does not depend on the
    // host's byte order.
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t at = 0;
    for (; at + 8 <= n; at += 8) s.absorb(load_le64(p + at));
    unsigned char tail[8] = {};
    std::memcpy(tail, p + at, n - at);
    std::uint64_t last = load_le64(tail);
    // At most 7 tail bytes remain, so the top byte is free for the length modulo 256. A 10-byte
    // input leaves 2 tail bytes and puts 10 on top; this also keeps "a" apart from "a" followed by
    // a zero byte.
    last |= static_cast<std::uint64_t>(n & 0xff) << 56;
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace vantle
