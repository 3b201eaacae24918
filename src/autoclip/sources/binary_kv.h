// Steam's binary KeyValues, as its stats files (`UserGameStats_*.bin`) and schema files
// hold them: typed entries with zero-terminated keys, nested objects ended by type 8.
// Only objects, strings and 32-bit integers are kept; the other fixed-size types are
// skipped. A file that breaks the format anywhere is unreadable as a whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vantle::autoclip {

inline constexpr std::size_t kBinaryKvMaxBytes = 8388608;
inline constexpr int kBinaryKvMaxDepth = 16;

struct KvNode;
using KvEntries = std::vector<std::pair<std::string, KvNode>>;

struct KvNode {
    enum class Type : std::uint8_t { Object, String, Int, Other } type = Type::Other;
    std::string text;
    std::int32_t number = 0;
    std::shared_ptr<KvEntries> children;  // Object only

    // The first child of that key when this is an object, else null.
    const KvNode* find(std::string_view key) const;
};

// The top-level entries. Errors name what broke: "unknown type 9", "no terminator",
// "value past the end", "nested too deep", "file too large".
Result<KvEntries> parse_binary_kv(std::string_view bytes);

}  // namespace vantle::autoclip
