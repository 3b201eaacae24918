// Spill sessions and segment files: naming and rotation, the free-space floor, when
// waiting bytes are written out, reference-counted deletion, a crashed run's folder
// under this process id, finishing sessions, and the prune of dead processes' folders.
#include "buffer/spill.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "buffer/journal.h"
#include "buffer/journal_helpers.h"
#include "buffer/replay_buffer.h"
#include "buffer/spill_readable.h"
#include "core/recording_session.h"
#include "e2e/harness.h"
#include "platform/clock.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantle::testing::MiB;
using vantle::testing::size_of;
using vantle::testing::SpillMachine;

std::unique_ptr<SessionJournal> plain_state(const fs::path& clip_folder, const SpillMachine& m) {
    auto r = journal_create(clip_folder, nullptr, JournalStream::None, m.env());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? std::move(r).value() : nullptr;
}

SharedBytes shared(std::size_t n, std::uint8_t v) { return std::make_shared<const Bytes>(n, v); }

BufferedFrame frame_of(SharedBytes bytes, bool key) {
    BufferedFrame f;
    f.data = std::move(bytes);
    f.keyframe = key;
    f.duration_ms = 16;
    return f;
}

TEST(Spill, SegmentsRotateInFrontOfAKeyframeOnceTheyHold16MiB) {
    testing::TempDir dir;
    SpillMachine m;
    const std::uint64_t spilled_before = spilled_bytes().load();
    auto j = plain_state(dir.path(), m);
    const fs::path folder = j->spill().session()->folder;
    const auto mib = shared(MiB, 7);
    std::vector<SpillRef> second;
    for (int i = 0; i < 16; ++i) {
        auto r = journal_spill_frame(*j, frame_of(mib, i == 0), std::nullopt, std::nullopt, 0, 0);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->segment->number, 0u);
    }
    EXPECT_EQ(j->spill().open_bytes(), 16 * MiB);
    EXPECT_TRUE(j->spill().rotation_due());
    EXPECT_EQ(spilled_bytes().load() - spilled_before, 16 * MiB);
    // No frame holds segment 0 any more, but it is open: the file stays.
    EXPECT_TRUE(fs::exists(folder / "00000000.seg"));

    // A keyframe at exactly 16 MiB closes it; that was its last reference.
    auto key = journal_spill_frame(*j, frame_of(mib, true), std::nullopt, std::nullopt, 0, 0);
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(key->segment->number, 1u);
    EXPECT_EQ(key->offset, 0u);
    EXPECT_EQ(key->segment->path, folder / "00000001.seg");
    EXPECT_FALSE(fs::exists(folder / "00000000.seg"));
    EXPECT_EQ(spilled_bytes().load() - spilled_before, MiB);
    second.push_back(*key);

    // Non-keyframes never rotate, however large the segment grows.
    for (int i = 0; i < 16; ++i) {
        auto r = journal_spill_frame(*j, frame_of(mib, false), std::nullopt, std::nullopt, 0, 0);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->segment->number, 1u);
        second.push_back(*r);
    }
    EXPECT_EQ(j->spill().open_bytes(), 17 * MiB);

    // Sound rotates in front of any chunk.
    auto a = plain_state(dir.path(), m);
    const std::vector<std::int16_t> big(8 * MiB, 1), small(4, 2);
    ASSERT_EQ(journal_spill_chunk(*a, big, 0, std::nullopt)->segment->number, 0u);
    ASSERT_EQ(journal_spill_chunk(*a, small, 1, std::nullopt)->segment->number, 1u);

    // The bytes are read back whole, and all of it goes with the last references.
    SpillReadCache cache;
    Bytes out;
    ASSERT_TRUE(spill_read_range(cache, second.back(), out).ok());
    EXPECT_EQ(out, *mib);
    cache.segment.reset();
    j.reset();
    a.reset();
    EXPECT_TRUE(fs::exists(folder / "00000001.seg"));  // frames still point into it
    second.clear();
    key = Err("released");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(dir.path() / ".vantle-buffer"));
    EXPECT_EQ(spilled_bytes().load(), spilled_before);
}

TEST(Spill, TheFloorOf2GiB) {
    testing::TempDir dir;
    SpillMachine m;
    *m.free = (std::uint64_t(1) << 31) - 1;
    auto low = journal_create(dir.path(), nullptr, JournalStream::None, m.env());
    ASSERT_FALSE(low.ok());
    EXPECT_EQ(low.error(), "only 2047 MB free on the clip drive");
    *m.free = 1500 * MiB;
    EXPECT_EQ(journal_create(dir.path(), nullptr, JournalStream::None, m.env()).error(),
              "only 1500 MB free on the clip drive");
    EXPECT_TRUE(fs::is_empty(dir.path() / ".vantle-buffer"));

    *m.free = std::uint64_t(1) << 31;  // exactly 2 GiB: enough
    auto j = plain_state(dir.path(), m);
    ASSERT_TRUE(j);
    *m.free = std::nullopt;  // unknown: no check
    auto first = spill_append(*j, shared(10, 1));
    ASSERT_TRUE(first.ok());
    // The open segment is written on; only a new segment asks again.
    *m.free = 100 * MiB;
    ASSERT_TRUE(spill_append(*j, shared(10, 2)).ok());
    ASSERT_TRUE(j->spill().close_segment().ok());
    auto refused = spill_append(*j, shared(10, 3));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "only 100 MB free on the clip drive");
    *m.free = std::uint64_t(1) << 31;
    auto next = spill_append(*j, shared(10, 4));
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next->segment->number, 1u);  // the refused attempt took no number

    // A payload of 4 GiB is refused before anything is read from it.
    const auto* fake = reinterpret_cast<const std::uint8_t*>(&next);
    auto huge = spill_append(*j, std::span<const std::uint8_t>(fake, std::size_t(1) << 32));
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error(), "record over 4 GB");
}

TEST(Spill, WaitingBytesGoOutOnceASecondOrAfter8MiB) {
    testing::TempDir dir;
    SpillMachine m;
    auto j = plain_state(dir.path(), m);
    auto a = spill_append(*j, shared(10, 1));
    ASSERT_TRUE(a.ok());
    const fs::path seg = a->segment->path;
    EXPECT_TRUE(fs::exists(seg));
    m.clock->advance(500ms);
    ASSERT_TRUE(spill_append(*j, shared(10, 2)).ok());
    EXPECT_EQ(size_of(seg), 0u);
    EXPECT_EQ(a->segment->written(), 0u);
    // Read back from memory while nothing is written.
    SpillReadCache cache;
    Bytes out;
    ASSERT_TRUE(spill_read_range(cache, *a, out).ok());
    EXPECT_EQ(out, Bytes(10, 1));

    m.clock->advance(500ms);  // a second since the segment opened: this one goes out with the rest
    auto c = spill_append(*j, std::span<const std::uint8_t>(Bytes(5, 3)));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(size_of(seg), 25u);
    EXPECT_EQ(c->offset, 20u);

    ASSERT_TRUE(spill_append(*j, shared(1, 4)).ok());
    EXPECT_EQ(size_of(seg), 25u);
    ASSERT_TRUE(spill_append(*j, shared(8 * MiB - 1, 5)).ok());  // 8 MiB waiting
    EXPECT_EQ(size_of(seg), 25 + 8 * MiB);
    ASSERT_TRUE(spill_append(*j, shared(1, 6)).ok());
    EXPECT_EQ(size_of(seg), 25 + 8 * MiB);
    ASSERT_TRUE(spill_read_range(cache, *c, out).ok());
    EXPECT_EQ(out, Bytes(5, 3));
    ASSERT_TRUE(spill_read_range(cache, *a, out).ok());
    EXPECT_EQ(out, Bytes(10, 1));
    EXPECT_FALSE(spill_read_range(cache, SpillRef{a->segment, 8 * MiB + 20, 10}, out).ok());
}

// A save walks its frames while the writer goes on: bytes written out between two
// frames of the walk must not make a healthy segment look short, and a file cut short
// or gone is still found.
TEST(Spill, ReadableBytesAreJudgedAgainstOneLookAtTheSegment) {
    testing::TempDir dir;
    SpillMachine m;
    auto j = plain_state(dir.path(), m);
    auto a = spill_append(*j, shared(10, 1));
    ASSERT_TRUE(a.ok());
    m.clock->advance(1s);
    ASSERT_TRUE(spill_append(*j, shared(10, 9)).ok());  // a second since the open: both go out
    m.clock->advance(200ms);
    auto b = spill_append(*j, shared(10, 2));  // waits in memory
    ASSERT_TRUE(b.ok());
    ASSERT_EQ(a->segment->written(), 20u);

    SpillFileSizes walk;
    EXPECT_TRUE(spill_readable(*a, walk));
    // The writer goes on: b goes out (a second since the last write) before the walk
    // reaches it.
    m.clock->advance(1s);
    ASSERT_TRUE(spill_append(*j, shared(10, 3)).ok());
    ASSERT_EQ(a->segment->written(), 40u);
    EXPECT_TRUE(spill_readable(*b, walk));

    // A file cut short, then gone: a fresh walk finds it.
    fs::resize_file(a->segment->path, 25);
    SpillFileSizes again;
    EXPECT_TRUE(spill_readable(*a, again));
    EXPECT_FALSE(spill_readable(*b, again));
    fs::remove(a->segment->path);
    SpillFileSizes gone;
    EXPECT_FALSE(spill_readable(*a, gone));
}

TEST(Spill, AFolderOfACrashedRunWithThisProcessIdIsNeverReused) {
    testing::TempDir dir;
    SpillMachine m;
    const fs::path buffer = dir.path() / ".vantle-buffer";
    const std::uint64_t next = spill_session_counter().load();
    std::vector<fs::path> crashed;
    for (std::uint64_t n = next; n < next + 2; ++n) {
        const fs::path f = buffer / fmt::format("{}-{}", ::getpid(), n);
        testing::write_file(f / "session.journal", "crashed run");
        testing::write_file(f / "00000000.seg", "frames");
        crashed.push_back(f);
    }
    const auto id = SessionIdentity(0x77);
    auto j = journal_create(dir.path(), &id, JournalStream::Video, m.env());
    ASSERT_TRUE(j.ok()) << j.error();
    const fs::path mine = (*j)->spill().session()->folder;
    EXPECT_EQ(mine.filename().string(), fmt::format("{}-{}", ::getpid(), next + 2));
    ASSERT_TRUE(journal_spill_frame(**j, frame_of(shared(3, 1), true), Bytes{1}, Bytes{2}, 8, 8).ok());
    j->reset();
    EXPECT_FALSE(fs::exists(mine));
    for (const auto& f : crashed) {
        EXPECT_EQ(testing::read_file(f / "session.journal"), "crashed run");
        EXPECT_EQ(testing::read_file(f / "00000000.seg"), "frames");
    }
}

TEST(Spill, FinishingASessionDeletesItsJournalsAndLeavesTheSegments) {
    testing::TempDir dir;
    SpillMachine m;
    const SessionIdentity a(0x1111), b(0x2222);
    auto va = std::move(journal_create(dir.path(), &a, JournalStream::Video, m.env())).value();
    auto ma = std::move(journal_create(dir.path(), &a, JournalStream::Microphone, m.env())).value();
    auto vb = std::move(journal_create(dir.path(), &b, JournalStream::Video, m.env())).value();
    auto place = journal_spill_frame(*va, frame_of(shared(4, 9), true), Bytes{1}, Bytes{2}, 8, 8);
    ASSERT_TRUE(place.ok());
    const fs::path folder_a = va->spill().session()->folder;

    journal_finish_sessions(0);
    EXPECT_TRUE(fs::exists(folder_a / kJournalFileName));
    journal_finish_sessions(0x1111);
    EXPECT_FALSE(fs::exists(folder_a / kJournalFileName));
    EXPECT_FALSE(fs::exists(ma->spill().session()->folder / kJournalFileName));
    EXPECT_TRUE(fs::exists(vb->spill().session()->folder / kJournalFileName));
    for (const auto& e : spill_registry_snapshot()) EXPECT_NE(e.first, 0x1111u);

    // The stream goes on; its segment stays while the frame holds it.
    ASSERT_TRUE(journal_spill_frame(*va, frame_of(shared(4, 8), false), Bytes{1}, Bytes{2}, 8, 8).ok());
    va.reset();
    EXPECT_TRUE(fs::exists(place->segment->path));
    EXPECT_FALSE(fs::exists(folder_a / kJournalFileName));
    place = Err("released");
    EXPECT_FALSE(fs::exists(folder_a));
}

// A process id that no process has: a child that already ended.
std::uint32_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

std::string journal_with_header(const std::string& json) {
    auto h = journal_encode_record('H', Bytes(json.begin(), json.end()));
    return "VNTLJRN1" + std::string(h->begin(), h->end());
}

void age(const fs::path& p, std::chrono::hours by) { fs::last_write_time(p, fs::file_time_type::clock::now() - by); }

TEST(Spill, PruneDeletesWhatNoRecoveryCanUse) {
    testing::TempDir dir;
    const fs::path buffer = dir.path() / ".vantle-buffer";
    const std::uint32_t dead = dead_pid();
    auto folder = [&](const std::string& name) { return buffer / name; };
    auto make = [&](const std::string& name, const std::optional<std::string>& journal = std::nullopt) {
        testing::write_file(folder(name) / "00000000.seg", "x");
        if (journal) testing::write_file(folder(name) / kJournalFileName, *journal);
        return folder(name);
    };
    const std::string good = journal_with_header(R"({"v":1,"stream":"video","session":"1"})");
    const std::string newer = journal_with_header(R"({"v":2,"whatever":true})");
    const std::string d = std::to_string(dead);

    const auto segments_only = make(d + "-0");
    const auto recent = make(d + "-1", good);
    const auto newer_6_days = make(d + "-2", newer);
    age(newer_6_days / kJournalFileName, std::chrono::hours(24 * 6));
    const auto newer_8_days = make(d + "-3", newer);
    age(newer_8_days / kJournalFileName, std::chrono::hours(24 * 8));
    const auto bad_magic = make(d + "-4", "VNTLJRN9garbage");
    const auto old_good = make(d + "-5", good);
    age(old_good / kJournalFileName, std::chrono::hours(24 * 8));
    const auto plus = make("+" + d + "-6");
    const std::vector<fs::path> untouched = {
        make(fmt::format("{}-7", ::getpid())),  // this process
        make("1-0"),                            // a running process
        make("game-0"), make(d), make("99999999999-0"),
    };
    testing::write_file(folder(d + "-9"), "a file, not a folder");

    EXPECT_EQ(orphan_spill_folders(buffer),
              (std::vector<fs::path>{plus, segments_only, recent, newer_6_days, newer_8_days, bad_magic, old_good}));
    spill_sessions_prune(buffer);
    for (const auto& gone : {segments_only, newer_8_days, bad_magic, old_good, plus})
        EXPECT_FALSE(fs::exists(gone)) << gone;
    for (const auto& kept : {recent, newer_6_days}) EXPECT_TRUE(fs::exists(kept)) << kept;
    for (const auto& kept : untouched) EXPECT_TRUE(fs::exists(kept)) << kept;
    EXPECT_TRUE(fs::exists(folder(d + "-9")));

    // With the session listing installed, only what it keeps stays (and newer formats).
    std::vector<fs::path> forgotten;
    const auto listed = make(d + "-10");
    set_spill_prune_hooks(SpillPruneHooks{
        [&](const std::vector<fs::path>& orphans) {
            EXPECT_NE(std::find(orphans.begin(), orphans.end(), listed), orphans.end());
            return std::vector<fs::path>{listed};
        },
        [&](const fs::path& f) { forgotten.push_back(f); }});
    spill_sessions_prune(buffer);
    set_spill_prune_hooks({});
    EXPECT_TRUE(fs::exists(listed));
    EXPECT_TRUE(fs::exists(newer_6_days));
    EXPECT_FALSE(fs::exists(recent));
    EXPECT_EQ(forgotten, std::vector<fs::path>{recent});
    EXPECT_TRUE(fs::exists(buffer));
}

TEST(Spill, CreatingPrunesAndTheEmptiedBufferFolderGoesWithTheLastSession) {
    testing::TempDir dir;
    SpillMachine m;
    const fs::path buffer = dir.path() / ".vantle-buffer";
    const fs::path leftover = buffer / fmt::format("{}-0", dead_pid());
    testing::write_file(leftover / "00000000.seg", "x");
    // A buffer starts spilling under its lock, without the prune: the leftover stays.
    SpillEnv no_prune = m.env();
    no_prune.prune_first = false;
    auto quick = journal_create(dir.path(), nullptr, JournalStream::None, no_prune);
    ASSERT_TRUE(quick.ok());
    EXPECT_TRUE(fs::exists(leftover));

    auto j = plain_state(dir.path(), m);
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(buffer));
    quick->reset();
    j.reset();
    EXPECT_FALSE(fs::exists(buffer));
}

}  // namespace
}  // namespace vantle
