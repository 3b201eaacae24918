/*
 * Decodes a binary key-value blob into a tree of nodes in one forward pass. parse_binary_kv checks
 * the size and starts a reader at depth 0, which loops over entries of type byte, key and value
 * and calls itself for a nested object. One cursor serves the whole recursion, so a child list
 * leaves it just after its own end byte. An error is handed up through the levels and discards
 * what was read.
 */
#include "autoclip/sources/binary_kv.h"

#include <fmt/format.h>

#include <cstring>

#include "util/text.h"

namespace vantle::autoclip {

const KvNode* KvNode::find(std::string_view key) const {
    if (type != Type::Object || !children) return nullptr;
    // A linear search in file order, so with a duplicate key the earlier entry wins.
    for (const auto& [k, v] : *children)
        if (k == key) return &v;
    return nullptr;
}

namespace {

class KvReader {
public:
    explicit KvReader(std::string_view bytes) : b_(bytes) {}

    // Entries up to a type 8 (or, at the top level, the end of the data).
    Result<KvEntries> entries(int depth) {
        // Bounds the recursion: depth 16 is still read, depth 17 fails before a byte of it is
        // taken.
        if (depth > kBinaryKvMaxDepth) return Err("nested too deep");
        KvEntries out;
        for (;;) {
            if (pos_ >= b_.size()) {
                if (depth == 0) return out;
                return Err("value past the end");
            }
            const auto type = static_cast<std::uint8_t>(b_[pos_++]);
            // The end byte carries no key, so it has to be tested before cstring runs.
            if (type == 8) return out;
            auto key = cstring();
            if (!key.ok()) return std::move(key).take_error();
            KvNode node;
            switch (type) {
                case 0: {
                    auto kids = entries(depth + 1);
                    if (!kids.ok()) return std::move(kids).take_error();
                    node.type = KvNode::Type::Object;
                    node.children = std::make_shared<KvEntries>(std::move(*kids));
                    break;
                }
                case 1: {
                    auto s = cstring();
                    if (!s.ok()) return std::move(s).take_error();
                    node.type = KvNode::Type::String;
                    node.text = std::move(*s);
                    break;
                }
                case 2: {
                    if (b_.size() - pos_ < 4) return Err("value past the end");
                    std::uint32_t u = 0;
                    // Little-endian, read from the highest byte down: 2A 01 00 00 gives 0x12A,
                    // which is 298.
                    for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<std::uint8_t>(b_[pos_ + static_cast<std::size_t>(i)]);
                    pos_ += 4;
                    node.type = KvNode::Type::Int;
                    node.number = static_cast<std::int32_t>(u);
                    break;
                }
                // The value is stepped over, but its key stays in the result with type Other.
                case 3: case 4: case 6:
                    if (b_.size() - pos_ < 4) return Err("value past the end");
                    pos_ += 4;
                    break;
                case 7: case 10:
                    if (b_.size() - pos_ < 8) return Err("value past the end");
                    pos_ += 8;
                    break;
                default:
                    return Err(fmt::format("unknown type {}", type));
            }
            out.emplace_back(std::move(*key), std::move(node));
        }
    }

private:
    Result<std::string> cstring() {
        // At the very end of the data the length is 0, memchr finds nothing and the key or text is
        // refused.
        const void* z = std::memchr(b_.data() + pos_, 0, b_.size() - pos_);
        if (!z) return Err("no terminator");
        const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(z) - (b_.data() + pos_));
        std::string s = text::lossy_utf8(b_.substr(pos_, n));
        pos_ += n + 1;
        return s;
    }

    std::string_view b_;
    std::size_t pos_ = 0;
};

}  // namespace

Result<KvEntries> parse_binary_kv(std::string_view bytes) {
    if (bytes.size() > kBinaryKvMaxBytes) return Err("file too large");
    return KvReader(bytes).entries(0);
}

}  // namespace vantle::autoclip
