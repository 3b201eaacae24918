// A sound track's replay buffer: blocks kept as delivered or merged into chunks of up to
// a second while spilling, trimming, the fallback to memory, taking all, a save's copy
// taken a slice at a time, format changes and the source names.
#include "audio/tracks.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "allocation_counter.h"
#include "buffer/journal.h"
#include "buffer/journal_reader.h"
#include "buffer/spill.h"
#include "buffer/spill_writer.h"
#include "core/recording_session.h"
#include "core/log.h"

namespace vantle::audio {
namespace {

constexpr AudioFormat STEREO_48K{48000, 2};  // 96 samples per ms

AudioChunk block(std::int64_t start_ms, std::size_t samples) {
    AudioChunk c;
    c.start_ms = start_ms;
    c.samples.assign(samples, 7);
    return c;
}

// A clip folder of this test program's own (spilled samples land in its ".vantle-buffer").
const std::filesystem::path& clip_folder() {
    static const std::filesystem::path dir = [] {
        char tmpl[] = "/tmp/vantle-tracks-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        return std::filesystem::path(made ? made : "/tmp");
    }();
    return dir;
}

AudioTrack track(bool spilling, std::uint64_t limit = 0) {
    AudioTrack t;
    t.format = STEREO_48K;
    t.limit_samples = limit;
    if (spilling) t.spill.emplace(clip_folder(), 47);
    return t;
}

std::vector<std::int16_t> read_back(const AudioChunk& c) {
    SpillReadCache cache;
    Bytes bytes;
    EXPECT_TRUE(spill_read_range(cache, *c.spill, bytes).ok());
    std::vector<std::int16_t> out(bytes.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

std::vector<std::uint64_t> sizes(const AudioTrack& t) {
    std::vector<std::uint64_t> out;
    for (const auto& c : t.chunks) out.push_back(c.sample_count());
    return out;
}

TEST(AudioTrackPush, WithoutSpillingEveryBlockStaysAsDelivered) {
    auto t = track(false);
    for (int i = 0; i < 3; ++i) audio_buffer_push(t, block(i * 5, 480));
    EXPECT_EQ(sizes(t), (std::vector<std::uint64_t>{480, 480, 480}));
    EXPECT_EQ(t.held_samples, 1440u);
    for (const auto& c : t.chunks) EXPECT_EQ(c.opened_in_ring, 0);
}

TEST(AudioTrackPush, WhileSpillingABlockMergesUpTo20MsAfterTheChunkEnds) {
    struct Case {
        std::int64_t gap_ms;
        std::vector<std::uint64_t> want;
    };
    for (const Case& c : {Case{20, {960}}, Case{21, {480, 480}}}) {
        SCOPED_TRACE(c.gap_ms);
        auto t = track(true);
        audio_buffer_push(t, block(100, 480));  // ends at 105
        audio_buffer_push(t, block(105 + c.gap_ms, 480));
        EXPECT_EQ(sizes(t), c.want);
        EXPECT_EQ(t.held_samples, 960u);
        EXPECT_EQ(t.chunks.front().opened_in_ring, 1);
        EXPECT_EQ(t.chunks.front().start_ms, 100);
    }
}

TEST(AudioTrackPush, MergedChunksStopAtOneSecondOfSound) {
    auto t = track(true);
    audio_buffer_push(t, block(0, 480));
    // The chunk the track opened has room for a second, so merging does not reallocate.
    EXPECT_GE(t.chunks.front().samples.capacity(), 96000u);
    for (int i = 1; i < 200; ++i) audio_buffer_push(t, block(i * 5, 480));
    EXPECT_EQ(sizes(t), (std::vector<std::uint64_t>{96000}));

    audio_buffer_push(t, block(1000, 480));
    EXPECT_EQ(sizes(t), (std::vector<std::uint64_t>{96000, 480}));
    EXPECT_EQ(t.held_samples, 96480u);
    // The full chunk went to disk.
    ASSERT_TRUE(t.chunks.front().spill);
    EXPECT_TRUE(t.chunks.front().samples.empty());
    EXPECT_EQ(read_back(t.chunks.front()), std::vector<std::int16_t>(96000, 7));
}

TEST(AudioTrackPush, TrimsOldestChunksToTheLimitAndNeverWithoutOne) {
    struct Case {
        std::uint64_t limit;
        std::size_t chunks;
    };
    for (const Case& c : {Case{0, 50}, Case{1000, 2}, Case{960, 2}}) {
        SCOPED_TRACE(c.limit);
        auto t = track(false, c.limit);
        for (int i = 0; i < 50; ++i) audio_buffer_push(t, block(i * 5, 480));
        EXPECT_EQ(t.chunks.size(), c.chunks);
        EXPECT_EQ(t.held_samples, c.chunks * 480);
        EXPECT_EQ(t.chunks.back().start_ms, 245);
    }
}

TEST(AudioTrackPush, ChunksKeepTheirOrderAcrossTrimmingAndGrowth) {
    auto t = track(false, 4800);  // ten blocks
    int next = 0;
    for (; next < 37; ++next) audio_buffer_push(t, block(next, 480));
    t.limit_samples = 0;
    for (; next < 100; ++next) audio_buffer_push(t, block(next, 480));
    ASSERT_EQ(t.chunks.size(), 73u);
    std::int64_t want = 27;
    for (const auto& c : t.chunks) EXPECT_EQ(c.start_ms, want++);
    EXPECT_EQ(t.chunks[0].start_ms, 27);
    EXPECT_EQ(t.chunks.back().start_ms, 99);
}

TEST(AudioTrackPush, DroppedChunksLeaveTheirStorageForTheNextBlocks) {
    auto t = track(false, 4800);  // ten blocks
    for (int i = 0; i < 10; ++i) audio_buffer_push(t, block(i * 5, 480));
    EXPECT_EQ(t.spare.size(), 0u);
    audio_buffer_push(t, block(50, 480));  // drops the oldest
    ASSERT_EQ(t.spare.size(), 1u);
    const auto room = t.spare.take();
    EXPECT_TRUE(room.empty());
    EXPECT_GE(room.capacity(), 480u);
    EXPECT_EQ(t.spare.take().capacity(), 0u);  // none left: the source allocates

    // A shorter hold drops many chunks at once: a few keep their storage.
    t.limit_samples = 480;
    audio_buffer_push(t, block(55, 480));
    EXPECT_EQ(sizes(t), (std::vector<std::uint64_t>{480}));
    EXPECT_EQ(t.spare.size(), SpareSamples::CAPACITY);

    // The second-long room of a chunk the track opened while it spilled (left in memory
    // when spilling failed) is freed, not handed to a source's next block.
    auto fell_back = track(false, 480);
    AudioChunk opened = block(0, 480);
    opened.opened_in_ring = 1;
    opened.samples.reserve(96000);
    audio_buffer_push(fell_back, std::move(opened));
    audio_buffer_push(fell_back, block(5, 480));
    EXPECT_EQ(sizes(fell_back), (std::vector<std::uint64_t>{480}));
    EXPECT_EQ(fell_back.spare.size(), 0u);
}

TEST(AudioTrackSpill, MergedBlocksAndNewChunksReuseStorage) {
    LockedTrack locked;
    {
        auto t = locked.lock();
        t->format = STEREO_48K;
        t->spill.emplace(clip_folder(), 47);
    }
    std::vector<std::int16_t> samples;  // a source's own, as its callback keeps it
    int next = 0;
    auto push = [&](int to) {
        for (; next < to; ++next) {
            samples.assign(480, static_cast<std::int16_t>(next));
            audio_track_push_block(locked, samples, next * 5);
        }
    };
    push(250);  // a second went to disk; the second chunk is growing
    const std::int16_t* room = nullptr;
    {
        auto t = locked.lock();
        ASSERT_EQ(t->chunks.size(), 2u);
        room = t->chunks.back().samples.data();
    }
    // Merging a block hands its storage back to the source.
    EXPECT_EQ(vantle::testing::allocations_during([&] { push(400); }), 0u);
    // The full chunk goes to disk, and the next one opens in its room.
    push(401);
    spill_writer_drain();
    auto t = locked.lock();
    ASSERT_EQ(t->chunks.size(), 3u);
    EXPECT_EQ(t->chunks.back().samples.data(), room);
    EXPECT_EQ(t->chunks.back().samples, std::vector<std::int16_t>(480, 400));
    EXPECT_EQ(t->chunks.back().start_ms, 2000);
    EXPECT_EQ(t->held_samples, 2u * 96000 + 480);
    const auto written = read_back(t->chunks[1]);
    ASSERT_EQ(written.size(), 96000u);
    EXPECT_EQ(t->chunks[1].start_ms, 1000);
    for (std::size_t b = 0; b < 200; ++b) {
        EXPECT_EQ(written[b * 480], 200 + static_cast<int>(b));
        EXPECT_EQ(written[b * 480 + 479], 200 + static_cast<int>(b));
    }
}

TEST(AudioTrackSpill, FailureFallsBackToMemoryAtTheNormalLength) {
    const std::uint64_t normal = 48000ull * 2 * 47;
    struct Case {
        std::uint64_t limit_before, limit_after;
    };
    for (const Case& c : {Case{0, normal}, Case{normal * 4, normal}, Case{1000, 1000}}) {
        SCOPED_TRACE(c.limit_before);
        auto t = track(true, c.limit_before);
        t.chunks.push_back(block(0, 600));
        t.chunks.push_back(block(10, 600));
        t.held_samples = 1200;
        audio_buffer_spill_failed(t, "disk full");
        EXPECT_FALSE(t.spill);
        EXPECT_EQ(t.limit_samples, c.limit_after);
        EXPECT_EQ(t.note, "The long buffer's audio went back to memory (disk full).");
        EXPECT_EQ(t.held_samples, c.limit_after < 1200 ? 600u : 1200u);
    }
    const auto ring = log_ring_snapshot();
    EXPECT_TRUE(std::any_of(ring.begin(), ring.end(), [](const std::string& l) {
        return l.find("audio: long buffer back in memory: disk full") != std::string::npos;
    }));

    // A track that does not spill has nothing to fall back from.
    auto mem = track(false);
    audio_buffer_spill_failed(mem, "disk full");
    EXPECT_FALSE(mem.note);
}

TEST(AudioTrackSpill, FlushesOnlyAPendingChunkAndLosesNothing) {
    auto t = track(true);
    audio_buffer_spill(t);  // nothing pending: nothing happens
    EXPECT_TRUE(t.spill);
    EXPECT_FALSE(t.note);

    audio_buffer_push(t, block(0, 480));
    audio_buffer_spill(t);
    EXPECT_FALSE(t.spill && t.spill->dirty);
    ASSERT_TRUE(t.chunks.front().spill);
    EXPECT_EQ(read_back(t.chunks.front()), std::vector<std::int16_t>(480, 7));
    ASSERT_EQ(t.chunks.size(), 1u);
    EXPECT_EQ(t.chunks.front().sample_count(), 480u);
    EXPECT_EQ(t.held_samples, 480u);
}

TEST(AudioTrack, TakeAllEmptiesTheTrackInOrder) {
    auto t = track(true);
    audio_buffer_push(t, block(0, 480));
    audio_buffer_push(t, block(100, 480));
    const auto taken = audio_buffer_take_all(t);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].start_ms, 0);
    EXPECT_EQ(taken[1].start_ms, 100);
    EXPECT_TRUE(t.chunks.empty());
    EXPECT_EQ(t.held_samples, 0u);
    EXPECT_FALSE(t.spill && t.spill->dirty);
}

TEST(AudioTrackSpill, ASessionTrackJournalsItsChunksAndAnEmptiedQueue) {
    auto t = track(true);
    auto identity = std::make_shared<SessionIdentity>(0x2b);
    identity->game = "Fake Game";
    audio_track_set_session(t, identity, DESKTOP_TRACK);
    audio_buffer_push(t, block(0, 480));
    audio_buffer_push(t, block(2000, 480));  // does not continue: the first chunk goes to disk
    ASSERT_TRUE(t.spill && t.spill->writer);
    const auto folder = t.spill->writer->spill().session()->folder;
    spill_writer_drain();

    auto read = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(read.ok()) << read.error.text;
    EXPECT_EQ(read.contents->header.track, "desktop");
    ASSERT_TRUE(read.contents->audio);
    EXPECT_EQ(read.contents->audio->sample_rate, 48000u);
    EXPECT_EQ(read.contents->audio->channels, 2u);
    ASSERT_EQ(read.contents->audio->chunks.size(), 1u);
    EXPECT_EQ(read.contents->audio->chunks[0].length, 960u);

    // A format change empties the queue; the journal forgets its chunks with it.
    (void)audio_buffer_take_all(t);
    spill_writer_drain();
    read = journal_read(folder / kJournalFileName);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read.contents->audio->chunks.empty());

    // Another session closes the files; the next spill opens a new folder.
    audio_track_set_session(t, nullptr, NO_TRACK);
    EXPECT_FALSE(t.spill->writer);
}

// Blocks of `samples` each, 10 ms apart from `from_ms` on, pushed into `t`.
void push_blocks(AudioTrack& t, int count, std::int64_t from_ms, std::size_t samples = 960) {
    for (int i = 0; i < count; ++i) audio_buffer_push(t, block(from_ms + i * 10, samples));
}

std::vector<std::int64_t> starts(const std::vector<AudioChunk>& chunks) {
    std::vector<std::int64_t> out;
    for (const auto& c : chunks) out.push_back(c.start_ms);
    return out;
}

// Every start from `from` to `to` (both included), 10 ms apart.
std::vector<std::int64_t> every_10ms(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t at = from; at <= to; at += 10) out.push_back(at);
    return out;
}

TEST(TrackCopy, TakesTheChunksThatEndAfterTheCutOffWithSamplesOfTheirOwn) {
    LockedTrack locked;
    {
        auto t = locked.lock();
        t->format = STEREO_48K;
        push_blocks(*t, 3, 0);  // [0,10) [10,20) [20,30)
    }
    for (const auto& [cutoff, want] : std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>>{
             {-5, {0, 10, 20}}, {10, {10, 20}}, {29, {20}}, {30, {}}}) {
        SCOPED_TRACE(cutoff);
        const TrackCopy copy = copy_track(locked, cutoff);
        EXPECT_EQ(copy.format, STEREO_48K);
        EXPECT_EQ(starts(copy.chunks), want);
    }
    TrackCopy copy = copy_track(locked, -1);
    copy.chunks[0].samples[0] = 1;
    EXPECT_EQ(locked.lock()->chunks.front().samples[0], 7);  // the copy has its own samples

    // A track that is not open gives nothing.
    LockedTrack closed;
    closed.lock()->chunks.push_back(block(0, 960));
    const TrackCopy none = copy_track(closed, -1);
    EXPECT_FALSE(none.format);
    EXPECT_TRUE(none.chunks.empty());
}

// How many chunks the copy of `locked` took under each hold of the lock that copied
// some, and what it took.
struct Slices {
    std::vector<std::size_t> sizes;
    TrackCopy copy;
};
Slices copy_in_slices(LockedTrack& locked, std::int64_t cutoff_ms) {
    Slices out;
    std::size_t had = 0;
    out.copy = copy_track(locked, cutoff_ms, [&](const TrackCopy& c) {
        if (c.chunks.size() > had) out.sizes.push_back(c.chunks.size() - had);
        had = c.chunks.size();
    });
    return out;
}

// A slice copies a few dozen blocks, fewer when they are long (chunks merged while
// spilling, kept in memory after a failed spill), and looks through thousands of chunks
// before the cut-off; whatever a slice's size, the slices together copy each chunk once.
// The copy makes room only for the chunks it takes, not for those before the cut-off.
TEST(TrackCopy, EachSliceIsShortAndTogetherTheyCopyEveryChunkOnce) {
    struct Case {
        const char* what;
        std::size_t samples;  // per chunk
        int before;           // chunks before the cut-off
        int after;            // chunks after it
        std::vector<std::size_t> slices;
    };
    const std::size_t n = TRACK_COPY_SLICE_CHUNKS;
    const int skips = static_cast<int>(TRACK_COPY_SLICE_SKIPS);
    for (const Case& c : {Case{"blocks", 960, 0, int(2 * n + 5), {n, n, 5}},
                          Case{"second-long chunks", 96000, 0, 3, {1, 1, 1}},
                          Case{"half-second chunks", 48000, 0, 3, {2, 1}},
                          Case{"a long stretch before the cut-off", 960, 3 * skips + 10, 3, {3}}}) {
        SCOPED_TRACE(c.what);
        LockedTrack locked;
        {
            auto t = locked.lock();
            t->format = STEREO_48K;
            push_blocks(*t, c.before + c.after, 0, c.samples);
        }
        const Slices got = copy_in_slices(locked, c.before * 10);
        EXPECT_EQ(got.sizes, c.slices);
        EXPECT_EQ(starts(got.copy.chunks), every_10ms(c.before * 10, (c.before + c.after - 1) * 10));
        EXPECT_LE(got.copy.chunks.capacity(), static_cast<std::size_t>(c.after));
        for (const auto& chunk : got.copy.chunks) EXPECT_EQ(chunk.samples, std::vector<std::int16_t>(c.samples, 7));
    }
}

// The copy lets go of the lock after choosing a slice's chunks and after copying them;
// meanwhile the sources go on. What they push after the copy began is not in it; chunks
// trimmed after they were copied stay in it; chunks trimmed before (the track moved
// faster than the save) are gone from it, also when they were chosen already.
TEST(TrackCopy, SourcesPushAndTrimWhileTheCopyLetsGoOfTheLock) {
    LockedTrack locked;
    {
        auto t = locked.lock();
        t->format = STEREO_48K;
        t->limit_samples = 1000 * 960;  // holds 1000 blocks
        push_blocks(*t, 1000, 0);
    }
    int call = 0;
    std::int64_t pushed_to = 10000;
    auto push = [&](int count) {
        push_blocks(*locked.lock(), count, pushed_to);
        pushed_to += count * 10;
    };
    const TrackCopy copy = copy_track(locked, -1, [&](const TrackCopy&) {
        switch (call++) {
            case 1: return push(10);   // blocks 0-63 copied: trims 0-9
            case 2: return push(60);   // blocks 64-127 chosen: trims 10-69
            case 4: return push(100);  // blocks 128-191 chosen: trims 70-169
            default: return;
        }
    });
    std::vector<std::int64_t> want = every_10ms(0, 630);
    for (const auto& part : {every_10ms(700, 1270), every_10ms(1700, 9990)})
        want.insert(want.end(), part.begin(), part.end());
    EXPECT_EQ(starts(copy.chunks), want);
}

// While spilling, the newest chunk grows, and goes to disk, after the copy chose it: the
// copy takes it as it is when it copies it (its samples, or where they lie on disk). A
// change of format drops every chunk: the copy keeps what it took before, in the old
// format.
TEST(TrackCopy, TheNewestChunkAsTheCopyFindsItAndAFormatChangeEndsTheCopy) {
    struct Case {
        const char* what;
        std::function<void(AudioTrack&)> meanwhile;
        std::vector<std::int16_t> samples;  // the copy's, read back from disk when spilled
    };
    for (const Case& c : {Case{"grown", [](AudioTrack& t) { push_blocks(t, 2, 5, 480); },
                               std::vector<std::int16_t>(5 * 480, 7)},
                          Case{"spilled", [](AudioTrack& t) { audio_buffer_spill(t); },
                               std::vector<std::int16_t>(3 * 480, 7)}}) {
        SCOPED_TRACE(c.what);
        LockedTrack locked;
        {
            auto t = locked.lock();
            t->format = STEREO_48K;
            t->spill.emplace(clip_folder(), 47);
            push_blocks(*t, 3, 0, 480);  // one chunk the track opened, 15 ms long
        }
        bool once = false;
        const TrackCopy copy = copy_track(locked, -1, [&](const TrackCopy&) {
            if (!std::exchange(once, true)) c.meanwhile(*locked.lock());
        });
        ASSERT_EQ(copy.chunks.size(), 1u);
        const AudioChunk& got = copy.chunks[0];
        EXPECT_EQ(got.spill ? read_back(got) : got.samples, c.samples);
        EXPECT_EQ(got.spill.has_value(), got.samples.empty());
    }

    LockedTrack locked;
    {
        auto t = locked.lock();
        t->format = STEREO_48K;
        push_blocks(*t, 100, 0);
    }
    int call = 0;
    const TrackCopy copy = copy_track(locked, -1, [&](const TrackCopy&) {
        if (call++ != 1) return;
        auto t = locked.lock();
        EXPECT_EQ(audio_track_set_format(*t, AudioFormat{44100, 1}, 10).size(), 100u);
        for (int i = 0; i < 200; ++i) audio_buffer_push(*t, block(1000 + i * 10, 441));
    });
    EXPECT_EQ(copy.format, STEREO_48K);
    EXPECT_EQ(starts(copy.chunks), every_10ms(0, (TRACK_COPY_SLICE_CHUNKS - 1) * 10));
}

TEST(AudioTrack, ADifferentFormatDropsTheHeldChunks) {
    AudioTrack t;
    EXPECT_TRUE(audio_track_set_format(t, STEREO_48K, 10).empty());
    EXPECT_EQ(t.limit_samples, 960000u);
    audio_buffer_push(t, block(0, 480));

    EXPECT_TRUE(audio_track_set_format(t, STEREO_48K, 12).empty());  // same format: kept
    EXPECT_EQ(t.chunks.size(), 1u);
    EXPECT_EQ(t.limit_samples, 1152000u);

    const auto dropped = audio_track_set_format(t, AudioFormat{44100, 1}, 10);
    EXPECT_EQ(dropped.size(), 1u);
    EXPECT_TRUE(t.chunks.empty());
    EXPECT_EQ(t.held_samples, 0u);
    EXPECT_EQ(t.format, (AudioFormat{44100, 1}));
    EXPECT_EQ(t.limit_samples, 441000u);
}

TEST(AudioTrack, ChunkDurationUsesSamplesPerMillisecond) {
    EXPECT_EQ(samples_per_ms(std::nullopt), 1u);
    EXPECT_EQ(samples_per_ms(AudioFormat{8000, 1}), 8u);
    EXPECT_EQ(samples_per_ms(AudioFormat{400, 1}), 1u);  // below one per ms
    EXPECT_EQ(audio_chunk_end_ms(block(50, 959), 96), 59);
}

TEST(AudioSourceNames, NamesTheSetBitsInOrder) {
    const std::pair<std::uint8_t, const char*> cases[] = {
        {0, "Audio"},
        {1, "Microphone"},
        {2, "Desktop audio"},
        {4, "Game audio"},
        {5, "Microphone and Game audio"},
        {6, "Desktop audio and Game audio"},
        {7, "Microphone and Desktop audio and Game audio"},
        {0x80, "Audio"},
    };
    for (const auto& [bits, want] : cases) EXPECT_EQ(audio_source_names(bits), want) << int(bits);
}

}  // namespace
}  // namespace vantle::audio
