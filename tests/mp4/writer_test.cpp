// The video-only MP4 writer: the boxes it writes, the sample table, files past 4 GiB, and
// spilled frames copied from their segment files by the kernel.
#include "mp4/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "buffer/frames_mp4.h"
#include "buffer/journal.h"
#include "buffer/journal_helpers.h"
#include "buffer/replay_buffer.h"
#include "buffer/sandbox_feed.h"
#include "buffer/spill.h"
#include "core/state.h"
#include "e2e/harness.h"
#include "pipeline/media_fixture.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using testing::be;
using testing::find_box;
using testing::read_boxes;
using testing::read_range;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xAB, 0xCD};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

BufferedFrame frame(std::vector<std::uint8_t> bytes, std::uint64_t duration, bool key) {
    BufferedFrame f;
    f.data = std::make_shared<const Bytes>(std::move(bytes));
    f.duration_ms = duration;
    f.keyframe = key;
    return f;
}

std::vector<std::uint8_t> box_payload(const fs::path& file, const std::string& path) {
    auto b = find_box(file, path);
    if (!b) return {};
    return read_range(file, b->offset + b->header, b->size - b->header);
}

TEST(Mp4Writer, WritesBrandsTimeScalesParameterSetsAndTheIndexAfterTheMedia) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "clip.mp4";
    std::vector<BufferedFrame> frames = {frame({1, 2, 3}, 33, true), frame({4, 5}, 0, false),
                                         frame({}, 33, false), frame({6}, 40, true)};
    ASSERT_TRUE(mp4_write_frames(frames, kSps, kPps, 60, 1280, 720, out).ok());

    const auto top = read_boxes(out);
    ASSERT_EQ(top.size(), 4u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "free");
    EXPECT_EQ(top[2].type, "mdat");
    EXPECT_EQ(top[3].type, "moov");
    EXPECT_EQ(read_range(out, 8, 16), (std::vector<std::uint8_t>{'m', 'p', '4', '2', 0, 0, 0, 0, 'm', 'p', '4',
                                                                   '2', 'i', 's', 'o', 'm'}));

    const auto mvhd = box_payload(out, "moov/mvhd");
    EXPECT_EQ(be(mvhd, 12, 4), 1000u);                     // movie time scale
    EXPECT_EQ(be(mvhd, 16, 4), (2970u + 1500 + 2970 + 3600) / 90);  // 0 ms at 60 fps lasts 1500 ticks
    const auto mdhd = box_payload(out, "moov/trak/mdia/mdhd");
    EXPECT_EQ(be(mdhd, 12, 4), 90000u);
    EXPECT_EQ(be(mdhd, 16, 4), 2970u + 1500 + 2970 + 3600);
    EXPECT_EQ(be(mdhd, 20, 2), 0x55C4u);  // "und"
    const auto hdlr = box_payload(out, "moov/trak/mdia/hdlr");
    EXPECT_EQ(std::string(hdlr.begin() + 8, hdlr.begin() + 12), "vide");

    const auto avc1 = find_box(out, "moov/trak/mdia/minf/stbl/stsd/avc1");
    ASSERT_TRUE(avc1);
    const auto entry = read_range(out, avc1->offset + 8, 78);
    EXPECT_EQ(be(entry, 24, 2), 1280u);
    EXPECT_EQ(be(entry, 26, 2), 720u);
    const auto avcc = box_payload(out, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
    const std::vector<std::uint8_t> want_avcc = {1,    0x42, 0xC0, 0x1E, 0xFF, 0xE1, 0,    6,    0x67, 0x42, 0xC0,
                                                 0x1E, 0xAB, 0xCD, 1,    0,    4,    0x68, 0xCE, 0x3C, 0x80};
    EXPECT_EQ(avcc, want_avcc);

    // stts: runs of equal durations in ticks.
    const auto stts = box_payload(out, "moov/trak/mdia/minf/stbl/stts");
    ASSERT_EQ(be(stts, 4, 4), 4u);
    EXPECT_EQ(be(stts, 12, 4), 2970u);
    EXPECT_EQ(be(stts, 20, 4), 1500u);
    EXPECT_EQ(be(stts, 28, 4), 2970u);
    EXPECT_EQ(be(stts, 36, 4), 3600u);
    const auto stss = box_payload(out, "moov/trak/mdia/minf/stbl/stss");
    ASSERT_EQ(be(stss, 4, 4), 2u);
    EXPECT_EQ(be(stss, 8, 4), 1u);
    EXPECT_EQ(be(stss, 12, 4), 4u);
    const auto stsz = box_payload(out, "moov/trak/mdia/minf/stbl/stsz");
    ASSERT_EQ(be(stsz, 8, 4), 4u);
    EXPECT_EQ(be(stsz, 12, 4), 3u);
    EXPECT_EQ(be(stsz, 20, 4), 0u);  // a frame without bytes is an empty sample

    // Chunks start at keyframes; their offsets point at the sample bytes.
    const auto stco = box_payload(out, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(be(stco, 4, 4), 2u);
    EXPECT_EQ(read_range(out, be(stco, 8, 4), 3), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(read_range(out, be(stco, 12, 4), 1), (std::vector<std::uint8_t>{6}));
    EXPECT_FALSE(find_box(out, "moov/trak/mdia/minf/stbl/co64"));
}

// Streamed, the index comes first and its offsets still point at the samples.
TEST(Mp4Writer, StreamsWithTheIndexInFront) {
    testing::TempDir dir;
    const fs::path out = dir.path() / "streamed.mp4";
    std::vector<BufferedFrame> frames = {frame({1, 2, 3}, 33, true), frame({4, 5}, 33, false), frame({6}, 33, true)};
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(mp4_stream_faststart(frames, Mp4VideoTrack{kSps, kPps, 30, 64, 64}, fd).ok());
    ::close(fd);
    const auto top = read_boxes(out);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "moov");
    EXPECT_EQ(top[2].type, "mdat");
    EXPECT_EQ(top[2].size, 8u + 6u);
    const auto stco = box_payload(out, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_EQ(be(stco, 4, 4), 2u);
    EXPECT_EQ(be(stco, 8, 4), top[2].offset + 8);
    EXPECT_EQ(read_range(out, be(stco, 12, 4), 1), (std::vector<std::uint8_t>{6}));
}

TEST(Mp4Writer, SampleTicksFollowDurationsAndTheFrameRate) {
    EXPECT_EQ(mp4_sample_ticks(0, 60), 1500u);
    EXPECT_EQ(mp4_sample_ticks(0, 1), 90000u);
    EXPECT_EQ(mp4_sample_ticks(0, 0), 90000u);
    EXPECT_EQ(mp4_sample_ticks(1000, 60), 90000u);
    EXPECT_EQ(mp4_sample_ticks(std::uint64_t(1) << 40, 60), 0xFFFFFFFFu);
}

TEST(Mp4Writer, FailuresCarryTheirContextAndTheSystemError) {
    testing::TempDir dir;
    std::vector<BufferedFrame> frames = {frame({1}, 33, true)};
    auto missing = mp4_write_frames(frames, kSps, kPps, 30, 64, 64, dir.path() / "no" / "clip.mp4");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "create output MP4: No such file or directory (os error 2)");
    EXPECT_EQ(missing.error().os_error, ENOENT);

    auto bad_sps = mp4_write_frames(frames, Bytes{0x67}, kPps, 30, 64, 64, dir.path() / "clip.mp4");
    ASSERT_FALSE(bad_sps.ok());
    EXPECT_EQ(bad_sps.error().message.rfind("add video track: ", 0), 0u);

    // A spilled frame whose segment file is gone.
    BufferedFrame spilled;
    spilled.spill = SpillRef{std::make_shared<SpillSegment>(dir.path() / "gone.seg", 0, nullptr, 4), 0, 4};
    spilled.keyframe = true;
    std::vector<BufferedFrame> spilled_frames = {spilled};
    auto unread = mp4_write_frames(spilled_frames, kSps, kPps, 30, 64, 64, dir.path() / "clip2.mp4");
    ASSERT_FALSE(unread.ok());
    EXPECT_EQ(unread.error().message, "read frame from the long buffer: No such file or directory (os error 2)");
    // One whose file holds fewer bytes than were written to it.
    testing::write_file(dir.path() / "short.seg", "ab");
    spilled_frames[0].spill->segment = std::make_shared<SpillSegment>(dir.path() / "short.seg", 0, nullptr, 4);
    auto short_read = mp4_write_frames(spilled_frames, kSps, kPps, 30, 64, 64, dir.path() / "clip3.mp4");
    ASSERT_FALSE(short_read.ok());
    EXPECT_EQ(short_read.error().message, "read frame from the long buffer: failed to fill whole buffer");
}

// Real H.264 through the writer: ffprobe reads the track and its length.
TEST(Mp4Writer, FfprobeReadsAClipOfRealFrames) {
    const std::string& stream = testing::h264_fixture(4);
    ASSERT_FALSE(stream.empty());
    auto state = std::make_shared<SharedState>(settings_default());
    ASSERT_TRUE(feed_annexb_stream(*state, stream, "Game", 30, 320, 240).ok());
    auto st = lock_or_recover(*state);
    const auto frames = st->buffer->copy_from(0);
    testing::TempDir dir;
    const fs::path out = dir.path() / "real.mp4";
    ASSERT_TRUE(mp4_write_frames(frames, *st->buffer->sps(), *st->buffer->pps(), 30, 320, 240, out).ok());
    auto probe = testing::ffprobe(out);
    ASSERT_TRUE(probe);
    const auto& streams = (*probe)["streams"];
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_EQ(streams[0]["width"], 320);
    EXPECT_EQ(streams[0]["nb_read_packets"], std::to_string(frames.size()));
    EXPECT_NEAR(std::stod((*probe)["format"]["duration"].get<std::string>()), 4.0, 0.1);
}

// A file whose media data passes 4 GiB: a sparse hole moves the later samples past it,
// so the file needs a 64-bit media data size and 64-bit chunk offsets.
TEST(Mp4Writer, FilesPastFourGibUseLargeSizesThatFfprobeReads) {
    testing::TempDir dir;
    const std::string& stream = testing::h264_fixture(4);
    ASSERT_FALSE(stream.empty());
    auto state = std::make_shared<SharedState>(settings_default());
    ASSERT_TRUE(feed_annexb_stream(*state, stream, "Game", 30, 320, 240).ok());
    std::vector<BufferedFrame> frames;
    Bytes sps, pps;
    {
        auto st = lock_or_recover(*state);
        frames = st->buffer->copy_from(0);
        sps = *st->buffer->sps();
        pps = *st->buffer->pps();
    }
    const fs::path out = dir.path() / "big.mp4";
    Mp4VideoWriter w;
    ASSERT_TRUE(w.open(out, Mp4VideoTrack{sps, pps, 30, 320, 240}).ok());
    const std::size_t half = 60;  // the second GOP starts past the hole
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i == half) w.skip_ahead_for_tests(std::uint64_t(4) << 30);
        ASSERT_TRUE(w.add_sample(frames[i].bytes(), frames[i].duration_ms, frames[i].keyframe).ok());
    }
    ASSERT_TRUE(w.finish().ok());
    EXPECT_GT(fs::file_size(out), std::uint64_t(4) << 30);

    const auto top = read_boxes(out);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[1].type, "mdat");
    EXPECT_EQ(top[1].header, 16u);  // 64-bit size
    EXPECT_EQ(top[2].type, "moov");
    EXPECT_TRUE(find_box(out, "moov/trak/mdia/minf/stbl/co64"));
    EXPECT_FALSE(find_box(out, "moov/trak/mdia/minf/stbl/stco"));

    auto probe = testing::ffprobe(out);
    ASSERT_TRUE(probe);
    EXPECT_EQ((*probe)["streams"][0]["nb_read_packets"], std::to_string(frames.size()));
    fs::remove(out);
}

// Where a clip is written: a file by path, a file's descriptor (streamed, the index in
// front), or a pipe read on another thread (streamed).
enum class WriteTo { File, Stream, Pipe };

std::string written_clip(WriteTo to, const fs::path& out, const std::function<WriteStatus(const fs::path&)>& by_path,
                         const std::function<WriteStatus(int)>& by_fd) {
    WriteStatus s;
    std::string got;
    if (to == WriteTo::File) {
        s = by_path(out);
    } else if (to == WriteTo::Stream) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        s = by_fd(fd);
        ::close(fd);
    } else {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        std::thread reader([&] {
            char buf[65536];
            for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        });
        s = by_fd(p[1]);
        ::close(p[1]);
        reader.join();
        ::close(p[0]);
    }
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
    return to == WriteTo::Pipe ? got : testing::read_file(out);
}

const Mp4VideoTrack kTrack{kSps, kPps, 30, 64, 64};

std::string clip_of(WriteTo to, std::span<const BufferedFrame> frames, const fs::path& out) {
    return written_clip(
        to, out, [&](const fs::path& p) { return mp4_write_frames(frames, kSps, kPps, 30, 64, 64, p); },
        [&](int fd) { return mp4_stream_faststart(frames, kTrack, fd); });
}

std::string clip_of(WriteTo to, Mp4SampleSource& samples, const fs::path& out) {
    return written_clip(
        to, out, [&](const fs::path& p) { return mp4_write_samples(samples, kTrack, p); },
        [&](int fd) { return mp4_stream_faststart(samples, kTrack, fd); });
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// Frames spilled as the long buffer spills them: runs in written segment files (one
// crossing from a closed segment into the next), an empty sample, a frame in memory and
// frames whose bytes still wait in the segment's tail. Every writer puts out the bytes
// it puts out for the same frames in memory.
TEST(Mp4Writer, SpilledFramesGiveTheClipOfTheSameFramesInMemory) {
    testing::TempDir dir;
    testing::SpillMachine machine;
    auto journal = journal_create(dir.path(), nullptr, JournalStream::None, machine.env());
    ASSERT_TRUE(journal.ok()) << journal.error();
    std::vector<BufferedFrame> in_memory, spilled;
    auto add = [&](std::size_t size, bool key, bool spill) {
        BufferedFrame f = frame(size ? pattern(size, static_cast<std::uint8_t>(in_memory.size())) : Bytes{}, 33, key);
        if (size == 0) f.data.reset();
        in_memory.push_back(f);
        if (spill) {
            auto place = journal_spill_frame(**journal, f, std::nullopt, std::nullopt, 0, 0);
            ASSERT_TRUE(place.ok()) << place.error();
            f.spill = *place;
            f.data.reset();
        }
        spilled.push_back(f);
    };
    add(3000, true, true);
    add(2001, false, true);
    add(0, false, false);  // an empty sample
    add(1500, false, true);
    ASSERT_TRUE((*journal)->spill().close_segment().ok());
    add(2500, true, true);
    add(1000, false, true);
    ASSERT_TRUE((*journal)->spill().write_out().ok());
    add(700, false, false);  // in memory
    add(900, false, true);   // still in the segment's tail
    add(800, false, true);
    EXPECT_EQ(spilled[0].spill->segment->number, 0u);
    EXPECT_EQ(spilled[4].spill->segment->number, 1u);
    ASSERT_EQ(spilled.size(), 9u);
    EXPECT_EQ(spilled[4].spill->segment.get(), spilled[8].spill->segment.get());
    EXPECT_LT(spilled[7].spill->segment->written(), spilled[7].spill->offset + 900);

    for (WriteTo to : {WriteTo::File, WriteTo::Stream, WriteTo::Pipe}) {
        const std::string want = clip_of(to, in_memory, dir.path() / "memory.mp4");
        ASSERT_GT(want.size(), 12000u);
        EXPECT_EQ(clip_of(to, spilled, dir.path() / "spilled.mp4"), want) << int(to);
    }
}

// Samples stored elsewhere, all lying back to back in one file, handed out as one run
// through a descriptor of a test's choosing; reading them back counts.
class FileRunSamples final : public Mp4SampleSource {
public:
    FileRunSamples(const std::vector<Bytes>& samples, int fd) : samples_(samples), fd_(fd) {}
    std::size_t sample_count() const override { return samples_.size(); }
    Mp4Sample sample(std::size_t i) const override {
        Mp4Sample s;
        s.size = samples_[i].size();
        s.duration_ms = 33;
        s.keyframe = i == 0;
        s.stored_elsewhere = true;
        return s;
    }
    Status read(std::size_t i, Bytes& out) override {
        ++reads;
        out = samples_[i];
        return Ok();
    }
    std::optional<Mp4FileRun> file_run(std::size_t i) override {
        ++runs;
        Mp4FileRun run{fd_, 0, 0, samples_.size() - i};
        for (std::size_t k = 0; k < samples_.size(); ++k) (k < i ? run.offset : run.length) += samples_[k].size();
        return run;
    }
    int reads = 0;
    int runs = 0;

private:
    const std::vector<Bytes>& samples_;
    int fd_;
};

// The kernel copies what it can; what it refuses or cannot find in the file is read
// back, from the first byte it did not copy, and the clip stays the same.
TEST(Mp4Writer, WhatTheKernelDoesNotCopyIsReadBack) {
    testing::TempDir dir;
    const std::vector<Bytes> bytes = {pattern(4000, 1), pattern(3001, 2), pattern(5000, 3)};
    std::vector<BufferedFrame> in_memory;
    for (std::size_t i = 0; i < bytes.size(); ++i) in_memory.push_back(frame(bytes[i], 33, i == 0));
    const fs::path whole = dir.path() / "whole.bin", cut = dir.path() / "cut.bin";
    std::string all;
    for (const auto& b : bytes) all.append(b.begin(), b.end());
    testing::write_file(whole, all);
    testing::write_file(cut, all.substr(0, 4000 + 1500));  // ends inside the second sample

    struct Case {
        const char* name;
        fs::path file;
        int flags;
        int reads;  // samples read back
        int runs;   // runs asked for
    };
    const Case cases[] = {
        {"copied", whole, O_RDONLY, 0, 1},
        {"refused", whole, O_WRONLY, 3, 1},  // a descriptor the kernel cannot copy from
        {"file ends early", cut, O_RDONLY, 2, 1},
    };
    for (WriteTo to : {WriteTo::File, WriteTo::Stream, WriteTo::Pipe}) {
        const std::string want = clip_of(to, in_memory, dir.path() / "memory.mp4");
        for (const Case& c : cases) {
            const int fd = ::open(c.file.c_str(), c.flags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            FileRunSamples samples(bytes, fd);
            EXPECT_EQ(clip_of(to, samples, dir.path() / "run.mp4"), want) << c.name << " " << int(to);
            EXPECT_EQ(samples.reads, c.reads) << c.name << " " << int(to);
            EXPECT_EQ(samples.runs, c.runs) << c.name << " " << int(to);
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace vantle
