// Reading session journals back: torn tails keep what came before, the header rules,
// what each record does to the rebuilt index, and the playable range over the segment
// files.
#include "buffer/journal_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "buffer/journal.h"
#include "e2e/harness.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;

// Journals are built in memory by a small record builder, handed as bytes or as a file to the
// journal reader, and the rebuilt index is compared with what was put in. The builder frames its
// payloads with the real record encoder, so a malformed payload still has a valid check value, and
// the tests can tell damage, which ends the reading, from odd records, which are skipped. The
// later tests need no journal: they make frame entries by hand and set them against segment files
// of chosen lengths. The header below is the builder's default, and its values are asserted one by
// one further down.
constexpr const char* kHeader =
    R"({"v":1,"stream":"video","track":null,"session":"00000000000000aa","pid":42,"game":"Game",)"
    R"("exe":"game","started_at":1700000000000,"app_version":"0.7.51","fps":60})";

// Appends the low `n` bytes of `v`, lowest first: 0x1234 with n = 2 gives 34 12. Higher bytes are
// dropped without notice, and `n` must stay at 8 or less, since a shift by 64 is undefined.
// Callers cast signed times to unsigned first, which keeps their two's complement bits.
void put(Bytes& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Builds journal files record by record.
struct JournalBytes {
    // Every built journal starts with these eight bytes, so the offsets in `starts` count them
    // too, and the header tests swap them by cutting at byte 8.
    std::string bytes = "VNTLJRN1";
    // Where each record starts.
    std::vector<std::size_t> starts;

    // The start is noted before the bytes are appended, so `starts.back()` is the first byte of
    // the newest record, its type included. Returning the builder lets a test write a journal as
    // one chain in file order.
    JournalBytes& record(char type, const Bytes& payload) {
        starts.push_back(bytes.size());
        auto r = journal_encode_record(static_cast<std::uint8_t>(type), payload);
        EXPECT_TRUE(r.ok());
        bytes.append(r->begin(), r->end());
        return *this;
    }
    // The text goes in unchecked, and nothing forces this record to be first or single: tests use
    // that to write broken JSON, a late header or a second one.
    JournalBytes& header(const std::string& json = kHeader) { return record('H', Bytes(json.begin(), json.end())); }
    // Payload: width and height (4 bytes each), then each parameter set after its 2-byte length.
    // With both sets empty that is 12 bytes, which is why a payload of 11 serves below as one that
    // is too short.
    JournalBytes& params(std::uint32_t w, std::uint32_t h, const Bytes& sps = {0x67, 1}, const Bytes& pps = {0x68}) {
        Bytes p;
        put(p, w, 4);
        put(p, h, 4);
        put(p, sps.size(), 2);
        p.insert(p.end(), sps.begin(), sps.end());
        put(p, pps.size(), 2);
        p.insert(p.end(), pps.begin(), pps.end());
        return record('P', p);
    }
    // Payload: 8 + 8 + 4 + 1 + 4 + 8 + 4 = 37 bytes, so the 36-byte record used below is short by
    // one. A `source` of -1 stands for no source time and reads back as an empty optional.
    JournalBytes& frame(std::int64_t pts, std::uint32_t seg, std::uint64_t off, std::uint32_t len, bool key = false,
                        std::int64_t source = -1, std::uint32_t duration = 16, std::uint8_t key_byte = 0xff) {
        Bytes p;
        put(p, static_cast<std::uint64_t>(pts), 8);
        put(p, static_cast<std::uint64_t>(source), 8);
        put(p, duration, 4);
        // 0xff means that the caller gave no raw key byte and `key` decides between 1 and 0. Any
        // other value is written as it is, which lets a test set bits besides bit 0; 0xff itself
        // cannot be written this way.
        p.push_back(key_byte != 0xff ? key_byte : (key ? 1 : 0));
        put(p, seg, 4);
        put(p, off, 8);
        put(p, len, 4);
        return record('F', p);
    }
    // The amount is added to the duration of the last frame read so far; it carries no frame
    // number, so its place in the chain decides which frame grows.
    JournalBytes& extend(std::uint64_t ms) {
        Bytes p;
        put(p, ms, 8);
        return record('X', p);
    }
    // Payload of 6 bytes; the 5-byte one in the chunk test is short by one.
    JournalBytes& format(std::uint32_t rate, std::uint16_t channels) {
        Bytes p;
        put(p, rate, 4);
        put(p, channels, 2);
        return record('A', p);
    }
    // Payload: 8 + 4 + 8 + 4 = 24 bytes, against the 23 of the short record in the chunk test.
    JournalBytes& chunk(std::int64_t start, std::uint32_t seg, std::uint64_t off, std::uint32_t len) {
        Bytes p;
        put(p, static_cast<std::uint64_t>(start), 8);
        put(p, seg, 4);
        put(p, off, 8);
        put(p, len, 4);
        return record('C', p);
    }
};

// Gives an empty list both when no parameter record was read and when the index holds no frames,
// so a comparison with it does not tell these two apart.
std::vector<std::int64_t> pts_of(const JournalContents& c) {
    std::vector<std::int64_t> out;
    if (c.video)
        for (const auto& f : c.video->frames) out.push_back(f.pts_ms);
    return out;
}

TEST(JournalReader, EveryCutInsideTheLastRecordIsTornAndKeepsTheRecordsBefore) {
    JournalBytes j;
    j.header().params(1280, 720).frame(0, 0, 0, 10, true).frame(16, 0, 10, 10).frame(32, 0, 20, 10);
    const std::size_t last = j.starts.back();
    // The cut runs from the first byte of the third frame's record up to the full length, so both
    // clean ends are covered along with each point between them.
    for (std::size_t cut = last; cut <= j.bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto r = journal_read_bytes(std::string_view(j.bytes).substr(0, cut));
        ASSERT_TRUE(r.ok()) << r.error.text;
        // A cut at `last` removes the whole record and leaves a file that ends on a record
        // boundary: two frames and no tear. Just the cuts strictly inside the record count as
        // torn.
        const bool whole = cut == last || cut == j.bytes.size();
        EXPECT_EQ(r.contents->torn, !whole);
        const std::vector<std::int64_t> expected =
            cut == j.bytes.size() ? std::vector<std::int64_t>{0, 16, 32} : std::vector<std::int64_t>{0, 16};
        EXPECT_EQ(pts_of(*r.contents), expected);
    }
}

TEST(JournalReader, AFlippedBitEndsTheReadingAsTorn) {
    JournalBytes j;
    j.header().params(64, 48).frame(0, 0, 0, 10, true).frame(16, 0, 10, 10);
    // Every bit of the last record: type, length, payload and check value.
    for (std::size_t at = j.starts.back(); at < j.bytes.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy for each bit, so that exactly one bit differs from the good journal. A
            // flip in the length field can make the record seem longer or shorter than it is, and
            // that must end the reading as well.
            std::string damaged = j.bytes;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            const auto r = journal_read_bytes(damaged);
            ASSERT_TRUE(r.ok());
            ASSERT_TRUE(r.contents->torn) << at << ":" << bit;
            ASSERT_EQ(pts_of(*r.contents), std::vector<std::int64_t>{0}) << at << ":" << bit;
        }
    }
}

TEST(JournalReader, HeaderRulesAndNotAJournal) {
    // `error` is compared as a prefix, and `newer` is set just for the cases whose format number
    // is above the one this reader knows.
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: reads
        std::optional<std::uint32_t> newer = std::nullopt;
    };
    auto with_header = [](const std::string& json) { return JournalBytes().header(json).bytes; };
    // The torn header keeps 12 bytes after the magic, too few for the record. The second format 2
    // case lacks `stream` and `session` yet must report the newer format, not a missing field: the
    // version has to be judged before the rest of the header. The last case has the three required
    // fields and spaces around the object.
    std::vector<Case> cases = {
        {"empty", "", "not a session journal"},
        {"seven bytes", "VNTLJRN", "not a session journal"},
        {"other magic", "VNTLJRN2" + JournalBytes().header().bytes.substr(8), "not a session journal"},
        {"magic only", "VNTLJRN1", "the journal has no header"},
        {"torn header", JournalBytes().header().bytes.substr(0, 20), "the journal has no header"},
        {"P before H", JournalBytes().params(1, 1).header().bytes, "the journal does not begin with a header"},
        {"format 2", with_header(R"({"v":2,"stream":"video","session":"1"})"),
         "journal format 2 is newer than this version reads", 2u},
        {"format 2, otherwise unreadable", with_header(R"({"v":2,"x":[1,2]})"),
         "journal format 2 is newer than this version reads", 2u},
        {"format 0", with_header(R"({"v":0,"stream":"video","session":"1"})"), "journal format 0 does not exist"},
        {"v twice", with_header(R"({"v":1,"v":1,"stream":"video","session":"1"})"), "duplicate field `v`"},
        {"game twice", with_header(R"({"v":1,"stream":"video","session":"1","game":"a","game":"b"})"),
         "duplicate field `game`"},
        {"no session", with_header(R"({"v":1,"stream":"video"})"), "missing field `session`"},
        {"no v", with_header(R"({"stream":"video","session":"1"})"), "missing field `v`"},
        {"text after the object", with_header(R"({"v":1,"stream":"video","session":"1"} x)"), "trailing characters"},
        {"not JSON", with_header("nope"), "expected"},
        {"least header", with_header(R"( {"v":1,"stream":"audio","session":"1"} )"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = journal_read_bytes(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error.text;
            continue;
        }
        ASSERT_FALSE(r.ok());
        // Only the beginning is compared, so a message may go on with details such as a position
        // without breaking the case.
        EXPECT_EQ(r.error.text.substr(0, c.error.size()), c.error) << r.error.text;
        // Also checked for the cases without a newer format, where it must be empty; format 0 is
        // an error but not a newer one.
        EXPECT_EQ(r.error.newer_format, c.newer);
    }
}

TEST(JournalReader, HeaderFieldsAndDefaults) {
    auto full = journal_read_bytes(JournalBytes().header().bytes);
    ASSERT_TRUE(full.ok());
    const Header& h = full.contents->header;
    EXPECT_EQ(h.v, 1u);
    EXPECT_EQ(h.stream, "video");
    EXPECT_FALSE(h.track);
    EXPECT_EQ(h.session, "00000000000000aa");
    EXPECT_EQ(h.pid, 42u);
    EXPECT_EQ(h.game, "Game");
    EXPECT_EQ(h.exe, "game");
    EXPECT_EQ(h.started_at, 1700000000000u);
    EXPECT_EQ(h.app_version, "0.7.51");
    EXPECT_EQ(h.fps, 60u);
    EXPECT_FALSE(full.contents->torn);
    // A header alone creates neither index; they come with the P and A records.
    EXPECT_FALSE(full.contents->video);
    EXPECT_FALSE(full.contents->audio);

    // An unknown field, even one holding a nested object, is passed over, while the absent
    // optional fields fall back to zero or empty text.
    auto least = journal_read_bytes(
        JournalBytes().header(R"({"v":1,"stream":"audio","track":"mic","session":"5","extra":{"a":1}})").bytes);
    ASSERT_TRUE(least.ok());
    EXPECT_EQ(least.contents->header.track, std::optional<std::string>("mic"));
    EXPECT_EQ(least.contents->header.pid, 0u);
    EXPECT_EQ(least.contents->header.game, "");
    EXPECT_EQ(least.contents->header.started_at, 0u);
}

TEST(JournalReader, WhatEachRecordDoesToTheVideoIndex) {
    JournalBytes j;
    j.header()
        .extend(5)                  // before any P: nothing
        .frame(-16, 0, 0, 1)        // before any P: skipped
        .params(640, 360)           //
        .extend(5)                  // before any F: nothing
        .frame(0, 0, 0, 4, true)    //
        .params(1280, 720, {0x67, 2}, {0x68, 2})  // drops the frame before it
        .frame(100, 1, 0, 8, true, 95, 16)        //
        .frame(116, 1, 8, 8, false, -1, 16, 3)    // bit 0 of the key byte counts
        .extend(4)                                //
        .record('R', {})                          // empties the index
        .frame(200, 2, 0, 8, false, -1, 16, 2)    //
        .frame(216, 2, 8, 8)                      //
        .extend(~std::uint64_t(0))                // saturates
        .record('F', Bytes(36, 0))                // too short: skipped
        .record('P', Bytes(11, 0))                // too short: skipped
        .record('Z', Bytes{1, 2})                 // unknown: skipped
        .header(R"({"v":9})");                    // a second H: skipped
    const auto r = journal_read_bytes(j.bytes);
    ASSERT_TRUE(r.ok()) << r.error.text;
    ASSERT_TRUE(r.contents->video);
    const auto& v = *r.contents->video;
    // The size and parameter sets of the second P survive the R record, which empties the frame
    // list and nothing else here. The short P that follows must not overwrite them with zeros.
    EXPECT_EQ(v.width, 1280u);
    EXPECT_EQ(v.height, 720u);
    EXPECT_EQ(v.sps, (Bytes{0x67, 2}));
    EXPECT_EQ(v.pps, (Bytes{0x68, 2}));
    // Just the frames at 200 and 216 came after the R record; those at 100 and 116 went with it.
    ASSERT_EQ(v.frames.size(), 2u);
    EXPECT_EQ(v.frames[0].pts_ms, 200);
    EXPECT_FALSE(v.frames[0].keyframe);  // key byte 2: bit 0 clear
    EXPECT_FALSE(v.frames[0].source_ms);
    EXPECT_EQ(v.frames[0].segment, 2u);
    EXPECT_EQ(v.frames[1].offset, 8u);
    // 16 plus the largest 64-bit value would wrap round to 15; the sum has to stop at the maximum
    // instead.
    EXPECT_EQ(v.frames[1].duration_ms, ~std::uint64_t(0));
    // Short, unknown and repeated header records are whole and pass their check, so skipping them
    // is not a tear.
    EXPECT_FALSE(r.contents->torn);

    // Before the R record: X lengthened the last frame, the key byte 3 is a keyframe,
    // and a source time is kept.
    JournalBytes k;
    k.header().params(8, 8).frame(100, 1, 0, 8, true, 95, 16).frame(116, 1, 8, 8, false, -1, 16, 3).extend(4);
    const auto before = journal_read_bytes(k.bytes);
    ASSERT_TRUE(before.ok());
    const auto& f = before.contents->video->frames;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].source_ms, std::optional<std::int64_t>(95));
    EXPECT_TRUE(f[1].keyframe);
    // The 16 ms written with the frame plus the 4 of the X record.
    EXPECT_EQ(f[1].duration_ms, 20u);
}

TEST(JournalReader, WhatEachRecordDoesToTheChunkIndex) {
    JournalBytes j;
    j.header(R"({"v":1,"stream":"audio","track":"game","session":"1"})")
        .chunk(0, 0, 0, 4)  // before any A: skipped
        .format(44100, 1)
        .chunk(0, 0, 0, 4)
        .format(48000, 2)  // drops the chunk before it
        .chunk(10, 0, 4, 8)
        .record('R', {})
        .chunk(20, 1, 0, 16)
        .record('A', Bytes(5, 0))   // too short: skipped
        .record('C', Bytes(23, 0))  // too short: skipped
        .chunk(-5, 1, 16, 16);
    const auto r = journal_read_bytes(j.bytes);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r.contents->audio);
    EXPECT_FALSE(r.contents->video);
    // The format in force is that of the second A record: R leaves it alone, and the short A is
    // skipped before it can change it.
    EXPECT_EQ(r.contents->audio->sample_rate, 48000u);
    EXPECT_EQ(r.contents->audio->channels, 2u);
    // The chunks stay in file order, not time order: the one at -5 was written after the one at
    // 20, and a negative start is valid.
    ASSERT_EQ(r.contents->audio->chunks.size(), 2u);
    EXPECT_EQ(r.contents->audio->chunks[0].start_ms, 20);
    EXPECT_EQ(r.contents->audio->chunks[1].start_ms, -5);
    EXPECT_EQ(r.contents->audio->chunks[1].offset, 16u);
    EXPECT_EQ(r.contents->audio->chunks[1].segment, 1u);
}

// A time no clock of the daemon could have written (the journal was damaged where its
// check value still held, or by hand) ends the readable part as other damage does:
// whoever reads the index may subtract and add its times.
TEST(JournalReader, ATimeOutOfAnyPlausibleRangeEndsTheReadingAsTorn) {
    // The extremes of the type, where a difference of two times would overflow, and a far but
    // believable time of the Unix clock in milliseconds, which must still be accepted.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kUnixMs2100 = 4'102'444'800'000;
    const std::string audio = R"({"v":1,"stream":"audio","track":"game","session":"1"})";
    struct Case {
        const char* name;
        JournalBytes journal;      // after a frame at 0 (or a chunk at 0)
        // Counts the good entry at 0 that each journal starts with, so 1 means that nothing after
        // it was kept.
        std::size_t kept;          // frames (or chunks) read
        bool torn;
    };
    auto video = [] { return JournalBytes().header().params(8, 8).frame(0, 0, 0, 1, true); };
    auto sound = [&] { return JournalBytes().header(audio).format(48000, 2).chunk(0, 0, 0, 4); };
    // Each rejected time is followed by a good record wherever `kept` is 1 and the name speaks of
    // one bad time; its absence shows that the reading ended there and did not just skip a record.
    // The source times of `kMax / 2` and `kMin + 1` show that the limit lies well inside the
    // type's range.
    const Case cases[] = {
        // Two frames whose times lie 9.8e18 ms apart: their difference overflowed.
        {"the fuzzer's find", video()
             .frame(-4783010820755816448, 0x46464646, 0x4646464646464646, 0x46464646, false, 5063811839962384619,
                    1179010630, 0x46)
             .frame(5063812098665367110, 0x46464646, 0x4646464646464646, 0x46464646, false, 5063812098665367110,
                    1179010630, 0x46),
         1, true},
        {"a frame at the end of time", video().frame(kMax, 0, 1, 1).frame(32, 0, 2, 1), 1, true},
        {"a frame at the start of time", video().frame(kMin, 0, 1, 1).frame(32, 0, 2, 1), 1, true},
        {"a frame's source time far ahead", video().frame(16, 0, 1, 1, false, kMax / 2).frame(32, 0, 2, 1), 1, true},
        {"a frame's source time far behind", video().frame(16, 0, 1, 1, false, kMin + 1).frame(32, 0, 2, 1), 1, true},
        {"times of the Unix clock in 2100 and before the start are kept",
         video().frame(kUnixMs2100, 0, 1, 1, false, kUnixMs2100).frame(-kUnixMs2100, 0, 2, 1, false, -2), 3, false},
        {"a chunk at the end of time", sound().chunk(kMax, 0, 4, 4).chunk(8, 0, 8, 4), 1, true},
        {"a chunk at the start of time", sound().chunk(kMin, 0, 4, 4).chunk(8, 0, 8, 4), 1, true},
        {"chunks of the Unix clock in 2100 and before the start are kept",
         sound().chunk(kUnixMs2100, 0, 4, 4).chunk(-kUnixMs2100, 0, 8, 4), 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = journal_read_bytes(c.journal.bytes);
        ASSERT_TRUE(r.ok()) << r.error.text;
        EXPECT_EQ(r.contents->torn, c.torn);
        // Each journal here has a P or an A record, so when there is no video index the audio one
        // exists.
        const std::size_t kept =
            r.contents->video ? r.contents->video->frames.size() : r.contents->audio->chunks.size();
        EXPECT_EQ(kept, c.kept);
        if (r.contents->video) {
            // Runs the subtraction and addition of times over whatever was kept, which is the
            // arithmetic the range limit protects.
            EXPECT_GE(journal_frames_duration_ms(r.contents->video->frames, 0, kept), 1u);
        }
    }
}

TEST(JournalReader, FilesAndTheHeaderOnlyRead) {
    testing::TempDir dir;
    EXPECT_FALSE(journal_read(dir.path() / "missing").ok());
    JournalBytes j;
    j.header().params(8, 8).frame(0, 0, 0, 1, true);
    const fs::path p = dir.path() / "session.journal";
    testing::write_file(p, j.bytes);
    const auto whole = journal_read(p);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole.contents->video->frames.size(), 1u);
    const auto head = journal_read_header(p);
    ASSERT_TRUE(head.ok());
    EXPECT_EQ(head.contents->header.game, "Game");
    // The file does hold P and F records, so an empty index shows that this read stopped after the
    // header.
    EXPECT_FALSE(head.contents->video);
}

// Segment files of the given lengths in a folder.
void make_segments(const fs::path& folder, const std::vector<std::pair<std::uint32_t, std::size_t>>& files) {
    for (const auto& [n, len] : files) testing::write_file(folder / segment_file_name(n), std::string(len, 'x'));
}

// The times stay at their defaults, so frames made here all share one time and their total length
// comes from the durations alone.
FrameIndexEntry at(std::uint32_t seg, std::uint64_t off, std::uint32_t len, bool key, std::uint64_t dur = 10) {
    FrameIndexEntry f;
    f.segment = seg;
    f.offset = off;
    f.length = len;
    f.keyframe = key;
    f.duration_ms = dur;
    return f;
}

TEST(JournalReader, OnlyTheLastRunOnDiskFromItsFirstKeyframePlays) {
    testing::TempDir dir;
    EXPECT_EQ(segment_file_name(0), "00000000.seg");
    EXPECT_EQ(segment_file_name(123456789), "123456789.seg");
    // Segment 1 is left out on purpose; a frame placed in it splits the index into two runs.
    make_segments(dir.path(), {{0, 100}, {2, 100}});
    std::vector<FrameIndexEntry> frames;
    for (std::uint32_t i = 0; i < 10; ++i) frames.push_back(at(0, i * 10, 10, i == 0));  // 0-9 on disk
    frames.push_back(at(1, 0, 10, true));                                               // 10: missing segment
    for (std::uint32_t i = 0; i < 10; ++i) frames.push_back(at(2, i * 10, 10, i == 1));  // 11-20, key at 12
    // The second number is one past the last frame. Frame 11 is on disk but comes before the run's
    // first keyframe, so the range starts at 12 and not at 11.
    EXPECT_EQ(journal_playable_range(dir.path(), frames), std::make_pair(std::size_t(12), std::size_t(21)));
    // Nine frames of 10 ms.
    EXPECT_EQ(journal_frames_duration_ms(frames, 12, 21), 90u);

    // The tail written past the end of its file, and a zero-length frame, are not on
    // disk: the range ends before them.
    auto tail = frames;
    // 95 + 10 = 105, past the 100 bytes of segment 2.
    tail.push_back(at(2, 95, 10, false));
    tail.push_back(at(2, 0, 0, false));
    EXPECT_EQ(journal_playable_range(dir.path(), tail), std::make_pair(std::size_t(12), std::size_t(21)));

    // A gap cuts off everything before it, keyframes included.
    auto gap = frames;
    // Frame 13 starts at byte 20 of segment 2, so its end moves to 220. The keyframe at 12 is now
    // on the wrong side of the gap and cannot start a range.
    gap[13].length = 200;  // beyond the file
    EXPECT_FALSE(journal_playable_range(dir.path(), gap));  // 14-20 hold no keyframe
    gap[15].keyframe = true;
    EXPECT_EQ(journal_playable_range(dir.path(), gap), std::make_pair(std::size_t(15), std::size_t(21)));

    EXPECT_FALSE(journal_playable_range(dir.path(), {}));
    EXPECT_FALSE(journal_playable_range(dir.path(), {at(1, 0, 10, true)}));
    // With wrapping arithmetic the end would be byte 9, inside the 100-byte file, and the frame
    // would wrongly count as present.
    EXPECT_FALSE(journal_playable_range(dir.path(), {at(0, ~std::uint64_t(0), 10, true)}));  // offset saturates
    EXPECT_EQ(journal_frames_duration_ms({at(0, 0, 1, true, ~std::uint64_t(0)), at(0, 0, 1, true, 5)}, 0, 2),
              ~std::uint64_t(0));
}

// A session of an earlier version gave its frames the spacing of an encoder submission
// (one slot) where the game held each picture for 100 ms: it is listed as long as its
// pictures' times.
TEST(JournalReader, FramesLastUntilTheNextOnesTime) {
    std::vector<FrameIndexEntry> frames;
    for (std::int64_t i = 0; i < 5; ++i) {
        frames.push_back(at(0, 0, 1, i == 0, 16));
        frames.back().pts_ms = i * 100;
    }
    // Four gaps of 100 ms, each longer than the frame's own 16, plus the 16 of the last frame.
    EXPECT_EQ(journal_frames_duration_ms(frames, 0, 5), 416u);
    EXPECT_EQ(journal_frames_duration_ms(frames, 1, 3), 116u);  // the range's last keeps its own
    // The end of 9 lies past the five frames and is cut to their number: frame 3 lasts 100 and
    // frame 4 its own 16.
    EXPECT_EQ(journal_frames_duration_ms(frames, 3, 9), 116u);

    // Times as far apart as the type holds (an index not read from a journal): the sum
    // saturates.
    frames[0].pts_ms = std::numeric_limits<std::int64_t>::min();
    frames[1].pts_ms = std::numeric_limits<std::int64_t>::max();
    // The range holds one frame, so the time of the next one is not looked at.
    EXPECT_EQ(journal_frames_duration_ms(frames, 0, 1), 16u);
    EXPECT_EQ(journal_frames_duration_ms(frames, 0, 2), std::numeric_limits<std::uint64_t>::max());
    // From -1 to the largest signed value is 2^63, one more than a signed 64-bit number holds, so
    // the gap must be worked out unsigned; the last frame adds 16.
    frames[0].pts_ms = -1;
    EXPECT_EQ(journal_frames_duration_ms(frames, 0, 2), (std::uint64_t(1) << 63) + 16);
}

TEST(JournalReader, SegmentLengthsAreLookedUpOncePerNumber) {
    testing::TempDir dir;
    make_segments(dir.path(), {{0, 10}});
    SegmentFileCache cache(dir.path());
    // An end equal to the file's length still fits (0 + 10 in 10 bytes), while the next check ends
    // at 11 and does not.
    EXPECT_TRUE(segment_holds(cache, 0, 0, 10));
    EXPECT_FALSE(segment_holds(cache, 0, 1, 10));
    EXPECT_FALSE(segment_holds(cache, 7, 0, 1));
    make_segments(dir.path(), {{0, 100}, {7, 10}});  // changes after the first look stay unseen
    // Bytes 50 to 60 would fit the new 100-byte file; the answer still rests on the length of 10
    // found first.
    EXPECT_FALSE(segment_holds(cache, 0, 50, 10));
    // A missing file is remembered too, so segment 7 stays absent for this cache after it has been
    // written.
    EXPECT_FALSE(segment_holds(cache, 7, 0, 1));
}

}  // namespace
}  // namespace vantle
