// Builds Steam binary KeyValues bytes for the tests of the achievements source.
#pragma once

#include <cstdint>
#include <string>

namespace vantle::autoclip {

struct KvBytes {
    std::string b;
    KvBytes& open(const std::string& key) {
        b += '\0';
        b += key;
        b += '\0';
        return *this;
    }
    KvBytes& close() {
        b += '\x08';
        return *this;
    }
    KvBytes& str(const std::string& key, const std::string& v) {
        b += '\x01';
        b += key;
        b += '\0';
        b += v;
        b += '\0';
        return *this;
    }
    KvBytes& i32(const std::string& key, std::int32_t v) {
        b += '\x02';
        b += key;
        b += '\0';
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) b += static_cast<char>((u >> (8 * i)) & 0xff);
        return *this;
    }
    KvBytes& raw(const std::string& bytes) {
        b += bytes;
        return *this;
    }
};

// A stats file with one unlock time per (stat, bit, time).
inline std::string stats_file(const std::vector<std::tuple<std::string, std::string, std::int32_t>>& unlocks) {
    KvBytes k;
    k.open("cache");
    for (const auto& [stat, bit, t] : unlocks) k.open(stat).i32("data", 1).open("AchievementTimes").i32(bit, t).close().close();
    k.close();
    return k.b;
}

}  // namespace vantle::autoclip
