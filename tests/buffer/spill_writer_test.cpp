// The spill writer: an adopted journal writes the same files as a synchronous one, the
// journal never names bytes the segments do not hold while appends race the writer,
// readers keep working meanwhile, an idle stream still reaches its files, rotated
// segments are finished and closed by the writer, and a failed segment write comes back
// as the error of the next append.
#include "buffer/spill_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <thread>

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
using vantle::testing::MiB;
using vantle::testing::read_all;
using vantle::testing::size_of;
using vantle::testing::SpillMachine;

SessionIdentity writer_identity() {
    SessionIdentity id(0x5e);
    id.game = "Game";
    id.exe = "game";
    id.started_at_ms = 1700000000000;
    id.fps = 60;
    return id;
}

// The bytes of frame `i`: every frame its own.
SharedBytes frame_bytes(int i, std::size_t n) {
    auto b = std::make_shared<Bytes>(n);
    for (std::size_t k = 0; k < n; ++k) (*b)[k] = static_cast<std::uint8_t>(i * 131 + k * 7 + (k >> 9));
    return b;
}

BufferedFrame writer_frame(int i, SharedBytes bytes, bool key) {
    BufferedFrame f;
    f.pts_ms = i * 16;
    f.source_ms = i * 16;
    f.duration_ms = 16;
    f.keyframe = key;
    f.data = std::move(bytes);
    return f;
}

fs::path folder_of(const SessionJournal& j) { return j.spill().session()->folder; }

// The files of a session folder by name, with their contents.
std::map<std::string, std::string> files_of(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_all(e.path());
    return out;
}

// Whether this process holds a descriptor open on the file.
bool open_here(const fs::path& file) {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == file) return true;
    }
    return false;
}

const Bytes kSps{0x67, 0x42, 0xc0}, kPps{0x68, 0xce};

// ---------------------------------------------------------------------------------

// One stream's script: what the buffers do, in both kinds of streams.
std::vector<SpillRef> run_video(SessionJournal& j, SpillMachine& m) {
    std::vector<SpillRef> held;
    for (int i = 0; i < 150; ++i) {
        // Four large frames fill the first segment; the keyframe after them rotates.
        const std::size_t n = i >= 80 && i < 84 ? 4 * MiB + 1000 : 3000 + static_cast<std::size_t>(i) * 101;
        const std::uint32_t width = i < 60 ? 64 : 80;  // a new P record at 60
        auto r = journal_spill_frame(j, writer_frame(i, frame_bytes(i, n), i % 10 == 0), kSps, kPps, width, 48);
        EXPECT_TRUE(r.ok()) << i;
        if (r.ok()) held.push_back(*r);
        if (i == 100) {
            EXPECT_TRUE(journal_extend_last_frame(j, 40).ok());
        }
        if (i == 120) {
            EXPECT_TRUE(journal_reset(j).ok());
        }
        m.clock->advance(16ms);
    }
    return held;
}

std::vector<SpillRef> run_sound(SessionJournal& j, SpillMachine& m) {
    std::vector<SpillRef> held;
    const SessionJournal::AudioFormat stereo{48000, 2}, mono{44100, 1};
    std::vector<std::int16_t> samples(9600);
    for (int i = 0; i < 12; ++i) {
        for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<std::int16_t>(i * 1000 + k);
        std::optional<SessionJournal::AudioFormat> format = i < 6 ? stereo : mono;
        if (i == 3) format.reset();  // not indexed
        if (i == 8) {
            EXPECT_TRUE(journal_reset(j).ok());
        }
        auto r = journal_spill_chunk(j, samples, i * 100, format);
        EXPECT_TRUE(r.ok()) << i;
        if (r.ok()) held.push_back(*r);
        m.clock->advance(100ms);
    }
    return held;
}

struct Script {
    const char* name;
    JournalStream stream;
    std::vector<SpillRef> (*run)(SessionJournal&, SpillMachine&);
};

TEST(SpillWriter, AnAdoptedJournalWritesWhatASynchronousOneWrites) {
    const Script scripts[] = {
        {"video", JournalStream::Video, run_video},
        {"sound", JournalStream::Desktop, run_sound},
    };
    const auto id = writer_identity();
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.name);
        testing::TempDir dir;
        SpillMachine ms, md;
        auto sync = std::move(journal_create(dir.path(), &id, s.stream, ms.env())).value();
        auto created = spill_writer_create(dir.path(), &id, s.stream, md.env());
        ASSERT_TRUE(created.ok()) << created.error();
        auto deferred = std::move(created).value();
        ASSERT_TRUE(deferred->spill().deferred());
        EXPECT_FALSE(sync->spill().deferred());
        const fs::path sync_folder = folder_of(*sync), deferred_folder = folder_of(*deferred);

        const auto sync_places = s.run(*sync, ms);
        const auto deferred_places = s.run(*deferred, md);
        ASSERT_EQ(sync_places.size(), deferred_places.size());
        for (std::size_t i = 0; i < sync_places.size(); ++i) {
            EXPECT_EQ(sync_places[i].segment->number, deferred_places[i].segment->number) << i;
            EXPECT_EQ(sync_places[i].offset, deferred_places[i].offset) << i;
        }

        // Letting go writes out the rest: the synchronous one on the spot, the adopted
        // one on the writer.
        sync.reset();
        spill_writer_release(std::move(deferred));
        spill_writer_drain();
        const auto want = files_of(sync_folder);
        EXPECT_TRUE(want.count("session.journal"));
        EXPECT_GE(want.size(), s.stream == JournalStream::Video ? 3u : 2u);
        const auto got = files_of(deferred_folder);
        ASSERT_EQ(got.size(), want.size());
        for (const auto& [name, bytes] : want) {
            ASSERT_TRUE(got.count(name)) << name;
            EXPECT_TRUE(got.at(name) == bytes) << name << ": " << got.at(name).size() << " bytes, " << bytes.size()
                                               << " wanted";
            EXPECT_FALSE(open_here(deferred_folder / name)) << name;  // the writer closed them all
        }
    }
}

// ---------------------------------------------------------------------------------

TEST(SpillWriter, TheJournalNeverNamesBytesTheSegmentsDoNotHold) {
    testing::TempDir dir, copy;
    SpillMachine m;
    const auto id = writer_identity();
    auto j = std::move(spill_writer_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const fs::path folder = folder_of(*j);

    constexpr int kFrames = 2500;
    std::vector<SharedBytes> bytes;
    for (int i = 0; i < kFrames; ++i) bytes.push_back(frame_bytes(i, 1000 + static_cast<std::size_t>(i) * 7919 % 14000));
    std::vector<SpillRef> places(kFrames);  // held, as the buffer holds them: no segment goes
    std::atomic<int> published{0};
    std::atomic<bool> done{false};

    std::thread appender([&] {
        [&] {
            for (int i = 0; i < kFrames; ++i) {
                auto r = journal_spill_frame(*j, writer_frame(i, bytes[static_cast<std::size_t>(i)], i % 30 == 0), kSps,
                                             kPps, 64, 48);
                ASSERT_TRUE(r.ok()) << r.error();
                places[static_cast<std::size_t>(i)] = *r;
                published.store(i + 1, std::memory_order_release);
                if (i % 200 == 199) {
                    ASSERT_TRUE(journal_extend_last_frame(*j, 1).ok());
                }
                m.clock->advance(16ms);
                if (i % 2 == 0) std::this_thread::sleep_for(1ms);
            }
        }();
        done = true;
    });

    // Readers get every published frame back, from the file or from memory.
    std::atomic<int> reads{0};
    std::thread reader([&] {
        SpillReadCache cache;
        Bytes out;
        std::uint32_t k = 1;
        while (!done) {
            const int n = published.load(std::memory_order_acquire);
            if (n == 0) continue;
            k = k * 1103515245u + 12345u;
            const auto i = static_cast<std::size_t>(k % static_cast<std::uint32_t>(n));
            ASSERT_TRUE(spill_read_range(cache, places[i], out).ok());
            ASSERT_EQ(out, *bytes[i]) << i;
            ++reads;
            std::this_thread::yield();
        }
    });

    // The copier does what a crash would: whatever the journal said at some moment,
    // the segments held a moment later. The journal is copied first.
    std::size_t most_seen = 0;
    int rounds = 0;
    [&] {
        while (!done || rounds == 0) {
            ++rounds;
            const std::string journal = read_all(folder / kJournalFileName);
            std::ofstream(copy.path() / kJournalFileName, std::ios::binary | std::ios::trunc) << journal;
            std::map<std::string, std::string> segments;
            for (const auto& e : fs::directory_iterator(folder)) {
                if (e.path().extension() != ".seg") continue;
                const std::string& held = segments[e.path().filename().string()] = read_all(e.path());
                std::ofstream(copy.path() / e.path().filename(), std::ios::binary | std::ios::trunc) << held;
            }
            const auto r = journal_read(copy.path() / kJournalFileName);
            if (!r.ok()) {
                ASSERT_EQ(most_seen, 0u) << r.error.text;  // only before the header is out
                continue;
            }
            if (!r.contents->video) continue;
            SegmentFileCache cache(copy.path());
            const auto& frames = r.contents->video->frames;
            for (const auto& f : frames) {
                ASSERT_TRUE(segment_holds(cache, f.segment, f.offset, f.length)) << "frame at " << f.pts_ms;
                const auto& want = *bytes[static_cast<std::size_t>(f.pts_ms / 16)];
                ASSERT_EQ(f.length, want.size());
                ASSERT_EQ(segments[segment_file_name(f.segment)].compare(f.offset, f.length,
                                                                         reinterpret_cast<const char*>(want.data()),
                                                                         want.size()),
                          0)
                    << "frame at " << f.pts_ms;
            }
            most_seen = std::max(most_seen, frames.size());
        }
    }();
    appender.join();
    reader.join();
    std::cout << "copies checked: " << rounds << ", most frames named: " << most_seen << ", reads: " << reads
              << "\n";
    EXPECT_GT(most_seen, 0u);
    EXPECT_GT(places.back().segment->number, 0u);  // rotated on the way

    // Drained: the journal names every frame, all of them on disk.
    spill_writer_drain();
    const auto r = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.contents->torn);
    ASSERT_EQ(r.contents->video->frames.size(), static_cast<std::size_t>(kFrames));
    SegmentFileCache cache(folder);
    for (const auto& f : r.contents->video->frames) EXPECT_TRUE(segment_holds(cache, f.segment, f.offset, f.length));
    for (const auto& p : places) EXPECT_EQ(p.segment->written(), p.segment->bytes.load());
    spill_writer_release(std::move(j));
    spill_writer_drain();
}

// ---------------------------------------------------------------------------------

TEST(SpillWriter, AnIdleStreamStillReachesItsFiles) {
    testing::TempDir dir;
    SpillMachine m;  // never moves: no append reaches a flush point by time
    const auto id = writer_identity();
    auto j = std::move(spill_writer_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const fs::path folder = folder_of(*j);
    ASSERT_TRUE(journal_spill_frame(*j, writer_frame(0, frame_bytes(0, 100), true), kSps, kPps, 64, 48).ok());
    spill_writer_drain();
    ASSERT_TRUE(journal_spill_frame(*j, writer_frame(1, frame_bytes(1, 50), false), kSps, kPps, 64, 48).ok());

    // No further append comes, and nobody drains: the writer's own round writes it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t named = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto r = journal_read(folder / kJournalFileName);
        named = r.ok() && r.contents->video ? r.contents->video->frames.size() : 0;
        if (named == 2) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(named, 2u);
    EXPECT_EQ(size_of(folder / "00000000.seg"), 150u);

    // Dropping the last copy releases it like `spill_writer_release`.
    j.reset();
    spill_writer_drain();
    EXPECT_FALSE(fs::exists(folder));
}

TEST(SpillWriter, RotatedSegmentsAreFinishedAndClosedByTheWriter) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = writer_identity();
    auto j = std::move(spill_writer_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const fs::path folder = folder_of(*j);
    const SharedBytes mib = frame_bytes(7, MiB);
    std::vector<SpillRef> first;
    for (int i = 0; i < 16; ++i) {
        auto r = journal_spill_frame(*j, writer_frame(i, mib, i == 0), kSps, kPps, 64, 48);
        ASSERT_TRUE(r.ok());
        first.push_back(*r);
    }
    auto next = journal_spill_frame(*j, writer_frame(16, mib, true), kSps, kPps, 64, 48);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->segment->number, 1u);
    EXPECT_FALSE(j->spill().rotation_due());

    spill_writer_drain();
    EXPECT_EQ(size_of(folder / "00000000.seg"), 16 * MiB);
    EXPECT_EQ(size_of(folder / "00000001.seg"), MiB);
    EXPECT_FALSE(open_here(folder / "00000000.seg"));
    EXPECT_TRUE(open_here(folder / "00000001.seg"));
    const auto r = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.contents->video->frames.size(), 17u);
    EXPECT_EQ(r.contents->video->frames[16].segment, 1u);
    EXPECT_EQ(r.contents->video->frames[15].offset, 15 * MiB);

    // The writer let go of the closed segment: its frames are its last references.
    first.clear();
    EXPECT_FALSE(fs::exists(folder / "00000000.seg"));
    spill_writer_release(std::move(j));
    spill_writer_drain();
    EXPECT_FALSE(open_here(folder / "00000001.seg"));
    EXPECT_TRUE(fs::exists(folder / "00000001.seg"));  // `next` still points into it
}

// ---------------------------------------------------------------------------------

TEST(SpillWriter, AFailedWriteIsTheNextAppendsErrorAndTheBytesStayReadable) {
    testing::TempDir dir;
    SpillMachine m;
    const auto id = writer_identity();
    auto j = std::move(spill_writer_create(dir.path(), &id, JournalStream::Video, m.env())).value();
    const fs::path folder = folder_of(*j);
    auto bytes_of = [](int i) { return frame_bytes(i, 10000); };
    std::vector<SpillRef> places;
    auto first = journal_spill_frame(*j, writer_frame(0, bytes_of(0), true), kSps, kPps, 8, 8);
    ASSERT_TRUE(first.ok());
    places.push_back(*first);
    spill_writer_drain();

    {
        FileSizeLimit limit(25000);
        // The appends only queue, so none of them sees the failure...
        for (int i = 1; i < 5; ++i) {
            m.clock->advance(100ms);
            auto r = journal_spill_frame(*j, writer_frame(i, bytes_of(i), false), kSps, kPps, 8, 8);
            ASSERT_TRUE(r.ok());
            places.push_back(*r);
        }
        spill_writer_drain();  // ... which the writer meets here
    }
    EXPECT_TRUE(j->failed());
    const auto ring = log_ring_snapshot();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const std::string& l) {
        return l.find("session: the journal stopped (File too large (os error 27)); this session can still be "
                      "saved, but not recovered after a crash") != std::string::npos;
    }));
    // The next append reports it, with the text the synchronous stream gives.
    auto next = journal_spill_frame(*j, writer_frame(5, bytes_of(5), false), kSps, kPps, 8, 8);
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error(), "File too large (os error 27)");
    EXPECT_TRUE(j->spill().write_failed());
    EXPECT_FALSE(j->spill().open_segment());

    // Every frame stays readable, from the file or from memory, and the journal names
    // only frames on disk.
    {
        SpillReadCache cache;
        for (std::size_t i = 0; i < places.size(); ++i) {
            Bytes out;
            ASSERT_TRUE(spill_read_range(cache, places[i], out).ok());
            EXPECT_EQ(out, *bytes_of(static_cast<int>(i))) << i;
        }
    }
    EXPECT_EQ(places.back().segment->written(), 25000u);
    const auto r = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(r.ok());
    SegmentFileCache segs(folder);
    ASSERT_FALSE(r.contents->video->frames.empty());
    for (const auto& f : r.contents->video->frames) EXPECT_TRUE(segment_holds(segs, f.segment, f.offset, f.length));

    // Once reported, the stream may go on in a new segment; the journal stays stopped.
    const std::string journal_now = read_all(folder / kJournalFileName);
    auto again = journal_spill_frame(*j, writer_frame(6, bytes_of(6), true), kSps, kPps, 8, 8);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->segment->number, 1u);
    spill_writer_drain();
    EXPECT_EQ(size_of(folder / "00000001.seg"), 10000u);
    EXPECT_EQ(read_all(folder / kJournalFileName), journal_now);
    spill_writer_release(std::move(j));
    spill_writer_drain();
    EXPECT_FALSE(open_here(folder / "00000000.seg"));
}

}  // namespace
}  // namespace vantle
