// CRC-32 of journal records (the same values as zlib's crc32). Records are a few dozen
// bytes, where zlib's call costs more than the sum itself; slicing by eight bytes over
// tables built once keeps reading a journal of hours close to the speed of the disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantle {

namespace journal_crc_detail {

struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
};

inline const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace journal_crc_detail

// Continues `crc` (0 to start) over `size` bytes.
inline std::uint32_t journal_crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    const auto& t = journal_crc_detail::tables().t;
    crc = ~crc;
    while (size >= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, data, 4);
        std::memcpy(&hi, data + 4, 4);
        if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        data += 8;
        size -= 8;
    }
    while (size-- > 0) crc = t[0][(crc ^ *data++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

}  // namespace vantle
