// The session journal writer: the file it makes, the record encoding, the flush rule
// (and the segment bytes that go out before the journal's), what the video and sound
// spills write, a journal that stopped, and a writer killed at random points.
#include "buffer/journal.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "buffer/journal_crc.h"
#include "buffer/journal_helpers.h"
#include "core/recording_session.h"
#include "e2e/harness.h"
#include "core/log.h"
#include "platform/clock.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantle::testing::FileSizeLimit;
using vantle::testing::read_all;
using vantle::testing::SpillMachine;

SessionIdentity identity() {
    SessionIdentity id(0xaa);
    id.game = "Game";
    id.exe = "game.exe";
    id.started_at_ms = 1700000000000;
    id.fps = 60;
    return id;
}

std::uint64_t bytes_in(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

BufferedFrame make_frame(std::int64_t pts, const Bytes& bytes, bool key = false) {
    BufferedFrame f;
    f.pts_ms = pts;
    f.source_ms = pts;
    f.duration_ms = 16;
    f.keyframe = key;
    f.data = std::make_shared<const Bytes>(bytes);
    return f;
}

fs::path journal_path(const SessionJournal& j) { return j.spill().session()->folder / kJournalFileName; }

// CRC-32 bit by bit, to check the encoding against something other than zlib.
std::uint32_t bitwise_crc(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

TEST(Journal, RecordEncoding) {
    ASSERT_EQ(bitwise_crc("123456789"), 0xCBF43926u);
    auto r = journal_encode_record('R', {});
    ASSERT_TRUE(r.ok());
    const std::uint32_t crc = bitwise_crc(std::string_view("R\0\0", 3));
    EXPECT_EQ(*r, (Bytes{'R', 0, 0, std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16),
                         std::uint8_t(crc >> 24)}));

    const Bytes payload{1, 2, 3};
    auto f = journal_encode_record('X', payload);
    ASSERT_TRUE(f.ok());
    const std::uint32_t c2 = bitwise_crc(std::string_view("X\x03\x00\x01\x02\x03", 6));
    EXPECT_EQ(f->size(), 10u);
    EXPECT_EQ((*f)[1], 3);
    EXPECT_EQ((*f)[6] | ((*f)[7] << 8) | ((*f)[8] << 16) | (std::uint32_t((*f)[9]) << 24), c2);

    EXPECT_TRUE(journal_encode_record('F', Bytes(65535)).ok());
    auto big = journal_encode_record('F', Bytes(65536));
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "journal record over 64 KB");
}

// The check value (folded where the processor multiplies without carry, sliced
// elsewhere) and the sliced one equal the bit-by-bit one at every length and alignment,
// and when a run is continued in two calls.
TEST(Journal, SlicedCrcMatchesTheBitwiseOne) {
    std::mt19937 rng(7);
    std::string bytes(80, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    for (std::size_t from = 0; from < 8; ++from) {
        for (std::size_t len = 0; from + len <= bytes.size(); ++len) {
            const std::uint32_t want = bitwise_crc(std::string_view(bytes.data() + from, len));
            EXPECT_EQ(journal_crc32(0, data + from, len), want) << from << " " << len;
            EXPECT_EQ(journal_crc_detail::sliced_crc32(0, data + from, len), want) << from << " " << len;
            const std::size_t half = len / 3;
            EXPECT_EQ(journal_crc32(journal_crc32(0, data + from, half), data + from + half, len - half), want);
        }
    }
}

TEST(Journal, CreatesTheFolderTheFileAndItsHeader) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto created = journal_create(dir.path(), &id, JournalStream::Video, m.env());
    ASSERT_TRUE(created.ok()) << created.error();
    auto j = std::move(created).value();
    const fs::path folder = j->spill().session()->folder;
    EXPECT_EQ(folder.parent_path(), dir.path() / ".vantle-buffer");
    EXPECT_EQ(folder.filename().string().rfind(fmt::format("{}-", ::getpid()), 0), 0u);
    EXPECT_TRUE(j->has_file());
    EXPECT_TRUE(j->spill().session()->registered);

    const std::string header = fmt::format(
        R"({{"v":1,"stream":"video","track":null,"session":"00000000000000aa","pid":{},"game":"Game",)"
        R"("exe":"game.exe","started_at":1700000000000,"app_version":"0.7.51","fps":60}})",
        ::getpid());
    const auto h = journal_encode_record('H', Bytes(header.begin(), header.end()));
    EXPECT_EQ(read_all(journal_path(*j)), "VNTLJRN1" + std::string(h->begin(), h->end()));
    const auto reg = spill_registry_snapshot();
    EXPECT_NE(std::find(reg.begin(), reg.end(), std::make_pair(std::uint64_t(0xaa), folder)), reg.end());

    // A sound track names itself; without an identity there is no journal at all.
    auto mic = journal_create(dir.path(), &id, JournalStream::Microphone, m.env());
    ASSERT_TRUE(mic.ok());
    const auto mic_read = journal_read(journal_path(**mic));
    ASSERT_TRUE(mic_read.ok());
    EXPECT_EQ(mic_read.contents->header.stream, "audio");
    EXPECT_EQ(mic_read.contents->header.track, std::optional<std::string>("mic"));
    auto plain = journal_create(dir.path(), nullptr, JournalStream::None, m.env());
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE((*plain)->has_file());
    EXPECT_FALSE(fs::exists(journal_path(**plain)));
    EXPECT_FALSE((*plain)->spill().session()->registered);
    EXPECT_NE((*plain)->spill().session()->folder, folder);

    // Released: journal, folders and registry entries go.
    j.reset();
    mic->reset();
    plain->reset();
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir.path() / ".vantle-buffer"));
    for (const auto& e : spill_registry_snapshot()) EXPECT_NE(e.second, folder);
}

TEST(Journal, FramesWaitForTheNextFlushAndTheirBytesGoOutFirst) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto j = std::move(journal_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const fs::path jp = journal_path(*j);
    const fs::path seg = j->spill().session()->folder / "00000000.seg";
    const Bytes sps{0x67, 1, 2}, pps{0x68, 3};
    const std::uint64_t after_header = bytes_in(jp);

    // The first frame brings a P record, which flushes at once (with the frame's bytes).
    auto p0 = journal_spill_frame(*j, make_frame(0, Bytes(100, 1), true), sps, pps, 64, 48);
    ASSERT_TRUE(p0.ok());
    EXPECT_EQ(p0->offset, 0u);
    EXPECT_EQ(p0->length, 100u);
    EXPECT_EQ(p0->segment->number, 0u);
    const std::uint64_t after_p = bytes_in(jp);
    EXPECT_GT(after_p, after_header);
    EXPECT_EQ(bytes_in(seg), 100u);

    // Two frames a millisecond apart, then three quiet seconds: nothing reaches a file.
    m.clock->advance(1ms);
    auto p1 = journal_spill_frame(*j, make_frame(16, Bytes(50, 2)), sps, pps, 64, 48);
    m.clock->advance(1ms);
    auto p2 = journal_spill_frame(*j, make_frame(32, Bytes(70, 3)), sps, pps, 64, 48);
    ASSERT_TRUE(p1.ok() && p2.ok());
    EXPECT_EQ(p2->offset, 150u);
    m.clock->advance(3s);
    EXPECT_EQ(bytes_in(jp), after_p);
    EXPECT_EQ(bytes_in(seg), 100u);
    // ... yet the bytes can be read back from memory.
    SpillReadCache cache;
    Bytes out;
    ASSERT_TRUE(spill_read_range(cache, *p2, out).ok());
    EXPECT_EQ(out, Bytes(70, 3));

    // The next append a second or more after the last flush writes everything out.
    auto p3 = journal_spill_frame(*j, make_frame(48, Bytes(10, 4)), sps, pps, 64, 48);
    ASSERT_TRUE(p3.ok());
    EXPECT_EQ(bytes_in(seg), 230u);
    auto r = journal_read(jp);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.contents->torn);
    ASSERT_EQ(r.contents->video->frames.size(), 4u);
    EXPECT_EQ(r.contents->video->frames[3].offset, 220u);
    EXPECT_EQ(r.contents->video->sps, sps);

    // A forced record takes the F records before it along.
    m.clock->advance(10ms);
    ASSERT_TRUE(journal_spill_frame(*j, make_frame(64, Bytes(5, 5)), sps, pps, 64, 48).ok());
    ASSERT_TRUE(journal_extend_last_frame(*j, 40).ok());
    r = journal_read(jp);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.contents->video->frames.size(), 5u);
    EXPECT_EQ(r.contents->video->frames[4].duration_ms, 56u);
    EXPECT_EQ(bytes_in(seg), 235u);
}

// The records of a journal file, after the magic: (type, payload length).
std::vector<std::pair<char, std::size_t>> records_of(const fs::path& p) {
    const std::string s = read_all(p);
    std::vector<std::pair<char, std::size_t>> out;
    for (std::size_t at = 8; at + 3 <= s.size();) {
        const std::size_t len = std::uint8_t(s[at + 1]) | (std::uint8_t(s[at + 2]) << 8);
        out.emplace_back(s[at], len);
        at += 7 + len;
    }
    return out;
}

TEST(Journal, VideoRecords) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto j = std::move(journal_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const Bytes sps(20, 0x67), pps(4, 0x68);
    auto push = [&](BufferedFrame f, const std::optional<Bytes>& s, const std::optional<Bytes>& p, std::uint32_t w) {
        auto r = journal_spill_frame(*j, f, s, p, w, 48);
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : SpillRef{};
    };
    push(make_frame(0, Bytes(8, 1), true), sps, pps, 64);
    auto long_frame = make_frame(16, Bytes(8, 2));
    long_frame.duration_ms = 5'000'000'000;
    long_frame.source_ms.reset();
    push(long_frame, sps, pps, 64);  // same parameters: no P
    ASSERT_TRUE(journal_extend_last_frame(*j, 0).ok());  // flushes
    const auto first = journal_read(journal_path(*j));
    ASSERT_TRUE(first.ok());
    const auto& frames = first.contents->video->frames;
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].source_ms, std::optional<std::int64_t>(0));
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(frames[1].duration_ms, 4294967295u);
    EXPECT_FALSE(frames[1].source_ms);
    EXPECT_EQ(frames[1].offset, 8u);

    push(make_frame(32, Bytes(8, 3)), sps, pps, 80);           // another width: P
    push(make_frame(48, Bytes(8, 4)), std::nullopt, pps, 80);  // no SPS held: spilled, not indexed
    auto unindexed = push(make_frame(64, Bytes(8, 5)), Bytes(65536, 0x67), pps, 80);
    EXPECT_EQ(unindexed.offset, 32u);  // still spilled
    ASSERT_TRUE(journal_extend_last_frame(*j, 0).ok());
    const auto second = journal_read(journal_path(*j));
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second.contents->video->frames.size(), 1u);  // the P dropped the frames before it
    EXPECT_EQ(second.contents->video->frames[0].offset, 16u);
    EXPECT_EQ(second.contents->video->width, 80u);
    EXPECT_EQ(second.contents->video->sps, sps);

    ASSERT_TRUE(journal_reset(*j).ok());
    const auto recs = records_of(journal_path(*j));
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs, (std::vector<std::pair<char, std::size_t>>{
                        {'H', recs[0].second}, {'P', 36}, {'F', 37}, {'F', 37}, {'X', 8}, {'P', 36}, {'F', 37}, {'X', 8}, {'R', 0}}));
    const auto after_reset = journal_read(journal_path(*j));
    ASSERT_TRUE(after_reset.ok());
    EXPECT_TRUE(after_reset.contents->video->frames.empty());
}

TEST(Journal, SoundRecords) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto j = std::move(journal_create(dir.path(), &id, JournalStream::Game, m.env())).value();
    const SessionJournal::AudioFormat stereo{48000, 2}, mono{44100, 1};
    const std::vector<std::int16_t> samples{1, -1, 0x1234, -32768};
    auto c0 = journal_spill_chunk(*j, samples, 0, stereo);
    ASSERT_TRUE(c0.ok());
    ASSERT_TRUE(journal_spill_chunk(*j, samples, 10, stereo).ok());
    ASSERT_TRUE(journal_spill_chunk(*j, samples, 20, std::nullopt).ok());  // format unknown: not indexed
    ASSERT_TRUE(journal_reset(*j).ok());
    auto c3 = journal_spill_chunk(*j, samples, 30, mono);
    ASSERT_TRUE(c3.ok());
    EXPECT_EQ(c3->offset, 24u);

    // Every record of a sound journal is flushed at once, bytes first.
    const auto recs = records_of(journal_path(*j));
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs, (std::vector<std::pair<char, std::size_t>>{
                        {'H', recs[0].second}, {'A', 6}, {'C', 24}, {'C', 24}, {'R', 0}, {'A', 6}, {'C', 24}}));
    const auto r = journal_read(journal_path(*j));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.contents->audio->sample_rate, 44100u);
    ASSERT_EQ(r.contents->audio->chunks.size(), 1u);
    EXPECT_EQ(r.contents->audio->chunks[0].start_ms, 30);
    const std::string seg = read_all(j->spill().session()->folder / "00000000.seg");
    EXPECT_EQ(seg.substr(0, 8), std::string("\x01\x00\xff\xff\x34\x12\x00\x80", 8));  // 16-bit little-endian
    EXPECT_EQ(seg.size(), 32u);
}

TEST(Journal, AStoppedJournalWritesNothingMoreButSpillingGoesOn) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto j = std::move(journal_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const Bytes sps{0x67}, pps{0x68};
    ASSERT_TRUE(journal_spill_frame(*j, make_frame(0, Bytes(8, 1), true), sps, pps, 8, 8).ok());
    const std::string before = read_all(journal_path(*j));

    EXPECT_EQ(journal_write_record(*j, 'F', Bytes(65536)).error(), "journal record over 64 KB");
    ASSERT_TRUE(journal_append_record(*j, JournalRecord::Frame, Bytes(65536), false).ok());
    EXPECT_TRUE(j->failed());
    const auto ring = log_ring_snapshot();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const std::string& l) {
        return l.find("session: the journal stopped (journal record over 64 KB); this session can still be saved, "
                      "but not recovered after a crash") != std::string::npos;
    }));

    ASSERT_TRUE(journal_extend_last_frame(*j, 5).ok());
    ASSERT_TRUE(journal_reset(*j).ok());
    m.clock->advance(2s);
    auto later = journal_spill_frame(*j, make_frame(16, Bytes(8, 2), true), Bytes{0x67, 9}, pps, 8, 8);
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->offset, 8u);
    ASSERT_TRUE(j->spill().close_segment().ok());
    EXPECT_EQ(read_all(journal_path(*j)), before);
    EXPECT_EQ(bytes_in(j->spill().session()->folder / "00000000.seg"), 16u);
}

TEST(Journal, AFailedSegmentWriteStopsTheJournalAndKeepsTheBytesReadable) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = identity();
    auto j = std::move(journal_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const Bytes sps{0x67}, pps{0x68};
    std::vector<SpillRef> places;
    auto bytes_of = [](int i) { return Bytes(10000, static_cast<std::uint8_t>(i)); };
    auto first = journal_spill_frame(*j, make_frame(0, bytes_of(0), true), sps, pps, 8, 8);
    ASSERT_TRUE(first.ok());
    places.push_back(*first);
    const std::string journal_before = read_all(journal_path(*j));

    std::string error;
    {
        FileSizeLimit limit(25000);
        for (int i = 1; i < 5; ++i) {
            m.clock->advance(100ms);
            auto r = journal_spill_frame(*j, make_frame(i * 16, bytes_of(i)), sps, pps, 8, 8);
            ASSERT_TRUE(r.ok());
            places.push_back(*r);
        }
        m.clock->advance(1s);
        auto r = journal_spill_frame(*j, make_frame(80, bytes_of(5)), sps, pps, 8, 8);
        ASSERT_FALSE(r.ok());
        error = r.error();
    }
    EXPECT_NE(error.find("os error 27"), std::string::npos) << error;  // EFBIG
    EXPECT_TRUE(j->failed());
    EXPECT_FALSE(j->spill().open_segment());
    // The journal never got records naming bytes that did not reach the segment.
    EXPECT_EQ(read_all(journal_path(*j)), journal_before);
    // Every frame stays readable, from the file or from memory.
    SpillReadCache cache;
    for (std::size_t i = 0; i < places.size(); ++i) {
        Bytes out;
        ASSERT_TRUE(spill_read_range(cache, places[i], out).ok());
        EXPECT_EQ(out, bytes_of(static_cast<int>(i))) << i;
    }
    EXPECT_EQ(places.back().segment->written(), 25000u);
}

// ---------------------------------------------------------------------------------
// A writer killed at random points.

constexpr int kKillFrames = 3000;
constexpr std::int64_t kFrameMs = 16;

std::size_t kill_frame_size(int i) { return 2000 + (static_cast<std::size_t>(i) * 7919u) % 20000u; }

// Byte k of frame i, written out in both loops below: the sanitizer build inlines no
// function there, and these loops are most of the test's time.
#define KILL_FRAME_BYTE(i, k) static_cast<std::uint8_t>((i) * 31 + (k) * 17 + ((k) >> 8))

Bytes kill_frame_bytes(int i) {
    const std::size_t n = kill_frame_size(i);
    Bytes b(n);
    std::uint8_t* p = b.data();
    for (std::size_t k = 0; k < n; ++k) p[k] = KILL_FRAME_BYTE(i, k);
    return b;
}

// Where the bytes differ from frame i's, or the length when none does.
std::size_t kill_frame_mismatch(int i, const std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k)
        if (p[k] != KILL_FRAME_BYTE(i, k)) return k;
    return n;
}
#undef KILL_FRAME_BYTE

// The child: spills frames on a synthetic clock as fast as it can, telling the parent
// after each push how far it got, and once, through `reached`, that it has pushed frame
// `target` (so the parent sleeps on the pipe rather than polling the counter); then
// waits to be killed.
[[noreturn]] void kill_child(const fs::path& root, std::atomic<int>* done, int target, int reached) {
    SpillMachine m;
    const auto id = identity();
    auto created = journal_create(root, &id, JournalStream::Video, m.env());
    if (!created.ok()) ::_exit(2);
    auto j = std::move(created).value();
    const Bytes sps{0x67, 0x42}, pps{0x68, 0xce};
    // Like the replay buffer, the child holds every frame, so no segment is released.
    std::vector<SpillRef> held;
    held.reserve(kKillFrames);
    for (int i = 0; i < kKillFrames; ++i) {
        BufferedFrame frame;
        frame.pts_ms = i * kFrameMs;
        frame.source_ms = frame.pts_ms;
        frame.duration_ms = 16;
        frame.keyframe = i % 30 == 0;
        frame.data = std::make_shared<const Bytes>(kill_frame_bytes(i));
        auto r = journal_spill_frame(*j, std::move(frame), sps, pps, 64, 48);
        if (!r.ok()) ::_exit(3);
        held.push_back(*r);
        done->store(i, std::memory_order_release);
        if (i == target) {
            const char c = 1;
            if (::write(reached, &c, 1) != 1) ::_exit(4);
        }
        m.clock->advance(std::chrono::milliseconds(kFrameMs));
    }
    for (;;) ::pause();
}

TEST(Journal, AKilledWriterLeavesEveryFrameOfMoreThanASecondAgoReadable) {
    auto* done = static_cast<std::atomic<int>*>(
        ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(done, MAP_FAILED);
    std::mt19937 rng(20240611);
    int torn = 0, rotated = 0;
    for (int iteration = 0; iteration < 36; ++iteration) {
        SCOPED_TRACE(iteration);
        testing::TempDir dir;
        new (done) std::atomic<int>(-1);
        // Kill at a random point of the run: once the child is past a random frame,
        // after a random moment more.
        const int target = static_cast<int>(rng() % kKillFrames);
        int reached[2];
        ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(reached[0]);
            kill_child(dir.path(), done, target, reached[1]);
        }
        ::close(reached[1]);
        // Wakes when the child has pushed the target frame or has ended; a child stuck
        // for two minutes is killed where it is.
        pollfd wake{reached[0], POLLIN, 0};
        while (::poll(&wake, 1, 120'000) < 0 && errno == EINTR) {
        }
        ::close(reached[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed with " << WEXITSTATUS(status);
        const int last = done->load(std::memory_order_acquire);

        if (last < 0) continue;  // killed before the first frame was through
        std::vector<fs::path> folders;
        for (const auto& e : fs::directory_iterator(dir.path() / ".vantle-buffer")) folders.push_back(e.path());
        ASSERT_EQ(folders.size(), 1u);
        const fs::path folder = folders[0];
        ASSERT_EQ(folder.filename().string().rfind(fmt::format("{}-", pid), 0), 0u);
        const auto r = journal_read(folder / kJournalFileName);
        ASSERT_TRUE(r.ok()) << r.error.text;
        torn += r.contents->torn;
        ASSERT_TRUE(r.contents->video);
        const auto& frames = r.contents->video->frames;
        // Frames of more than a second before the last finished push are all there.
        const std::int64_t safe_before = static_cast<std::int64_t>(last) * kFrameMs - 1000;
        const std::size_t must = safe_before < 0 ? 0 : static_cast<std::size_t>(safe_before / kFrameMs + 1);
        ASSERT_GE(frames.size(), must) << "last push " << last;
        // Every frame the journal names is in order, on disk, with its own bytes. Each
        // segment file is read once.
        SegmentFileCache cache(folder);
        std::map<std::uint32_t, std::string> segments;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto& f = frames[i];
            ASSERT_EQ(f.pts_ms, static_cast<std::int64_t>(i) * kFrameMs);
            ASSERT_TRUE(segment_holds(cache, f.segment, f.offset, f.length)) << i;
            auto [at, fresh] = segments.try_emplace(f.segment);
            if (fresh) at->second = testing::read_file(folder / segment_file_name(f.segment));
            const std::string& segment = at->second;
            ASSERT_LE(f.offset + f.length, segment.size()) << i;
            ASSERT_EQ(f.length, kill_frame_size(static_cast<int>(i))) << i;
            ASSERT_EQ(kill_frame_mismatch(static_cast<int>(i),
                                          reinterpret_cast<const std::uint8_t*>(segment.data()) + f.offset, f.length),
                      f.length)
                << "frame " << i << " differs at this byte";
            rotated = std::max<int>(rotated, static_cast<int>(f.segment));
        }
    }
    ::munmap(done, sizeof(std::atomic<int>));
    // Not asserted (timing decides), but shown: how often the kill tore a record and
    // whether it reached a second segment.
    std::cout << "torn journals: " << torn << ", highest segment: " << rotated << "\n";
}

}  // namespace
}  // namespace vantle
