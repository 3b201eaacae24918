// Steam's binary KeyValues as the achievements source reads them.
#include <gtest/gtest.h>

#include "autoclip/kv_builder.h"
#include "autoclip/sources/binary_kv.h"

namespace vantle::autoclip {
namespace {

TEST(BinaryKv, KeepsObjectsStringsAndIntegersAndSkipsTheRest) {
    KvBytes k;
    // The byte 0xff is not valid UTF-8, so the parser must hand the name back with U+FFFD in its
    // place.
    k.open("cache").str("name", "A\xff").i32("n", -2);
    // The lengths are explicit because the bytes contain NULs: type, "f", NUL and four value bytes
    // make 7. The literals are split since "\x03f" would be read as one hex escape.
    k.raw(std::string("\x03" "f\0" "abcd", 7)).raw(std::string("\x07" "u\0" "12345678", 11));
    k.raw(std::string("\x0a" "w\0" "12345678", 11)).close();
    k.i32("top", 7);
    auto r = parse_binary_kv(k.b);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    const KvNode& cache = (*r)[0].second;
    ASSERT_EQ(cache.type, KvNode::Type::Object);
    EXPECT_EQ(cache.find("name")->text, "A\xEF\xBF\xBD");
    EXPECT_EQ(cache.find("n")->number, -2);
    EXPECT_EQ(cache.find("f")->type, KvNode::Type::Other);
    // Values of skipped types still leave an entry, so name, n, f, u and w make five.
    EXPECT_EQ(cache.children->size(), 5u);
    EXPECT_EQ((*r)[1].second.number, 7);
}

TEST(BinaryKv, BrokenFilesAreUnreadableWhole) {
    std::string deep;
    // Each round opens one more object named k. Sixteen levels parse once sixteen 0x08 bytes close
    // them; the seventeenth is refused.
    for (int i = 0; i < 17; ++i) deep += std::string("\0k\0", 3);
    std::string ok16;
    for (int i = 0; i < 16; ++i) ok16 += std::string("\0k\0", 3);
    EXPECT_TRUE(parse_binary_kv(ok16 + std::string(16, '\x08')).ok());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\x09k\0", 3), "unknown type 9"},
        {std::string("\x01k\0abc", 6), "no terminator"},
        {std::string("\x01k", 2), "no terminator"},
        {std::string("\x02k\0ab", 5), "value past the end"},
        {std::string("\x07k\0abcd", 7), "value past the end"},
        {std::string("\0k\0", 3), "value past the end"},
        {deep, "nested too deep"},
        {std::string(kBinaryKvMaxBytes + 1, '\x08'), "file too large"},
    };
    // One broken entry fails the whole parse, with no partial result. An object left open counts
    // as a value past the end.
    for (const auto& [in, want] : cases) {
        auto r = parse_binary_kv(in);
        ASSERT_FALSE(r.ok()) << want;
        EXPECT_EQ(r.error(), want);
    }
}

}  // namespace
}  // namespace vantle::autoclip
