/*
 * Feeds hand-made Annex-B streams to the splitter and compares the parameter sets and access units
 * it hands to a sink with the expected ones. The main table is replayed with the input cut at each
 * position, since reads from a pipe can end anywhere, even inside a start code. Further tests
 * bound the splitter's buffer and the capacity of the units it gives away, and check the
 * start-code and length helpers alone. A unit is complete only when the next picture starts or
 * finish() is called, so each stream ends with finish().
 */
#include "encoder/nal_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantle {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records what the splitter hands on, as readable text: "S:<hex>", "P:<hex>",
// "AU(key):<len-prefixed hex>".
struct Recorder : AnnexBSplitter::Sink {
    std::vector<std::string> events;
    static std::string hex(std::span<const std::uint8_t> b) {
        static const char* d = "0123456789abcdef";
        std::string s;
        for (auto c : b) {
            s += d[c >> 4];
            s += d[c & 15];
        }
        return s;
    }
    void on_sps(std::span<const std::uint8_t> nal) override { events.push_back("S:" + hex(nal)); }
    void on_pps(std::span<const std::uint8_t> nal) override { events.push_back("P:" + hex(nal)); }
    // The whole unit goes into the text, length prefixes included, so a wrong prefix fails the
    // comparison as surely as a wrong payload.
    void on_access_unit(std::vector<std::uint8_t>&& data, bool key) override {
        events.push_back(std::string(key ? "AUkey:" : "AU:") + hex(data));
    }
};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SC4 = {0, 0, 0, 1}, SC3 = {0, 0, 1};

// `want` holds the events in the order the sink must receive them, parameter sets and access units
// mixed.
struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<std::string> want;
};

std::vector<StreamCase> cases() {
    // The byte after a slice's header byte starts with first_mb_in_slice in Exp-Golomb code, where
    // a leading 1 bit means 0. So 0x80, 0x88 and 0x9a open a new picture, while 0x40 (1), 0x20 (3)
    // and 0x10 (7) continue the pending one. In the case with four zeros before the 01, three
    // belong to the start code and one stays in the unit, which makes its length 3: 65 80 00.
    return {
        {"sps pps idr then p, 4-byte codes",
         cat({SC4, {0x67, 0x42}, SC4, {0x68, 0xce}, SC4, {0x65, 0x88, 0x10}, SC4, {0x41, 0x9a}}),
         {"S:6742", "P:68ce", "AUkey:00000003658810", "AU:00000002419a"}},
        {"3-byte codes, SEI and delimiter dropped",
         cat({SC3, {0x09, 0xf0}, SC3, {0x06, 0x05, 0x01}, SC3, {0x65, 0x80}, SC3, {0x09, 0xf0}, SC3,
              {0x41, 0x80, 0x77}}),
         {"AUkey:000000026580", "AU:0000000341807"
                                "7"}},
        {"slices of one picture stay together until first_mb_in_slice is 0",
         cat({SC4, {0x65, 0x80, 0x01}, SC4, {0x65, 0x40, 0x02}, SC4, {0x65, 0x20}, SC4, {0x41, 0x80},
              SC3, {0x41, 0x10}}),
         {"AUkey:00000003658001000000036540020000000265" "20", "AU:0000000241800000000241" "10"}},
        {"SPS and PPS in the middle do not cut the pending unit",
         cat({SC4, {0x41, 0x80}, SC4, {0x67, 0x01}, SC4, {0x68, 0x02}, SC4, {0x41, 0x40}, SC4,
              {0x41, 0x80}}),
         {"S:6701", "P:6802", "AU:00000002418000000002414" "0", "AU:000000024180"}},
        {"a single-byte slice starts a new unit; garbage before the first code is ignored",
         cat({{0xff, 0x00}, SC4, {0x41, 0x80}, SC4, {0x41}, SC4, {0x41, 0x00}}),
         {"AU:000000024180", "AU:0000000141000000024100"}},
        {"a zero before 00 00 01 belongs to the start code; 5 zeros leave one trailing zero",
         cat({SC4, {0x65, 0x80}, {0, 0, 0, 0, 1}, {0x41, 0x80}}),
         {"AUkey:00000003658000", "AU:000000024180"}},
        {"empty units are skipped", cat({SC3, SC3, {0x65, 0x80}, SC4, SC4, {0x41, 0x80}}),
         {"AUkey:000000026580", "AU:000000024180"}},
        {"empty stream", {}, {}},
    };
}

TEST(AnnexBSplitter, EveryCutOfEveryStreamGivesTheSameUnits) {
    for (const auto& c : cases()) {
        // Whole, byte by byte, and cut in two at every position.
        for (std::size_t cut = 0; cut <= c.stream.size() + 1; ++cut) {
            Recorder r;
            AnnexBSplitter s(r, 16);
            if (cut == c.stream.size() + 1) {
                // `b` is gone after each round, so the splitter has to take what it needs before
                // feed returns.
                for (auto b : c.stream) s.feed(std::span(&b, 1));
            } else {
                s.feed(std::span(c.stream).first(cut));
                s.feed(std::span(c.stream).subspan(cut));
            }
            s.finish();
            ASSERT_EQ(r.events, c.want) << c.name << " cut at " << cut;
        }
    }
}

TEST(AnnexBSplitter, LargeUnitsAcrossManyReadsKeepTheBufferBounded) {
    Recorder r;
    AnnexBSplitter s(r, 1024);
    // The filler has no zero byte, so no start code can appear inside a unit. The two bytes set
    // below make each copy a keyframe slice that opens its own picture.
    Bytes big(100000, 0x55);
    big[0] = 0x65;
    big[1] = 0x80;
    Bytes stream;
    for (int i = 0; i < 20; ++i) stream = cat({stream, SC4, big});
    for (std::size_t off = 0; off < stream.size(); off += 4096)
        s.feed(std::span(stream).subspan(off, std::min<std::size_t>(4096, stream.size() - off)));
    // The last unit waits for the end of the stream, the one before it for the next slice.
    EXPECT_EQ(r.events.size(), 18u);
    // At most one whole unit, its start code and one read may be waiting: 100000 + 4 + 4096 =
    // 104100 bytes, out of about 2 MB fed.
    EXPECT_LE(s.buffered(), big.size() + 4 + 4096);
    s.finish();
    ASSERT_EQ(r.events.size(), 20u);
    EXPECT_EQ(r.events[0].size(), std::string("AUkey:").size() + 2 * (big.size() + 4));
}

// Access units live as long as the replay buffer holds them: the pictures after a large
// keyframe do not keep room the keyframe's size.
TEST(AnnexBSplitter, UnitsAfterALargeOneKeepNoRoomOfItsSize) {
    struct Capacities : AnnexBSplitter::Sink {
        std::vector<std::pair<std::size_t, std::size_t>> units;  // size, capacity
        void on_sps(std::span<const std::uint8_t>) override {}
        void on_pps(std::span<const std::uint8_t>) override {}
        void on_access_unit(std::vector<std::uint8_t>&& data, bool) override {
            units.emplace_back(data.size(), data.capacity());
        }
    } sink;
    AnnexBSplitter s(sink, 1024);
    Bytes key(100000, 0x55), small(200, 0x55);
    key[0] = 0x65, key[1] = 0x80;
    small[0] = 0x41, small[1] = 0x80;
    // Small units follow a large one both times, so a working buffer handed on without being cut
    // to size would show up as excess capacity.
    s.feed(cat({SC4, key, SC4, small, SC4, small, SC4, key, SC4, small}));
    s.finish();
    ASSERT_EQ(sink.units.size(), 5u);
    for (const auto& [size, capacity] : sink.units) EXPECT_EQ(capacity, size) << size;
}

TEST(NalHelpers, StartCodesAreStrippedAndLengthsPrefixed) {
    const Bytes a = {0, 0, 0, 1, 0x65}, b = {0, 0, 1, 0x41}, c = {0x67};
    EXPECT_EQ(Bytes(strip_start_code(a).begin(), strip_start_code(a).end()), Bytes({0x65}));
    EXPECT_EQ(Bytes(strip_start_code(b).begin(), strip_start_code(b).end()), Bytes({0x41}));
    EXPECT_EQ(strip_start_code(c).size(), 1u);
    Bytes out;
    // 300 is 0x012c, so the big-endian prefix is 0, 0, 1, 0x2c and the total is 4 + 300 bytes.
    append_length_prefixed(out, Bytes(300, 7));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), Bytes({0, 0, 1, 0x2c}));
    EXPECT_EQ(out.size(), 304u);
}

}  // namespace
}  // namespace vantle
