// A session recording killed at random moments. A forked writer spills a video stream
// (length-prefixed H.264 access units, a keyframe every 60 frames, on a synthetic 60 fps
// clock) and a game-sound stream (10 ms chunks of 48 kHz stereo) with their journals,
// telling the parent after every video push how far it got; the parent kills it with
// SIGKILL after a random real-time delay and reads what is left on disk:
// - every video frame pushed more than a second (synthetic) before the last reported
//   push is in the playable range, and the range holds every frame the journal names;
// - every frame and every sound chunk the journals name reads back byte for byte;
// - every sound chunk pushed before the last report is named (chunks flush at once);
// - for the runs that write real encoder output, the frames of the range decode, and
//   the session recovers into a clip with every flushed frame and the sound.
//
// Seeds: a fixed list, printed with every failure. VANTLE_KILL_SEEDS="7,12" replays
// chosen runs (the kill moment is real time, so a replay hits near, not exactly, the
// same point).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "buffer/journal.h"
#include "buffer/journal_reader.h"
#include "pipeline/recovery.h"
#include "buffer/spill.h"
#include "core/recording_session.h"
#include "e2e/harness.h"
#include "encoder/h264_check.h"
#include "encoder/openh264.h"
#include "pipeline/media_fixture.h"
#include "platform/clock.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kFps = 60;
constexpr std::uint64_t kGop = 60;
// The capture clock's reading at the first frame (frames' `source_ms`, chunks' start).
constexpr std::int64_t kSourceBase = 5000;
constexpr std::int64_t kChunkMs = 10;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kChunkSamples = kRate / 100 * kChannels;
// The writer stops (and waits for its end) after this many frames (40 s, about 70 MB
// of synthetic frames; 20 s of the encoder's): a writer runs at several hundred times
// real time, and a run must not fill the drive or make the recovery long.
constexpr std::uint64_t kMaxFrames = 2400;
constexpr std::uint64_t kMaxPatternFrames = 1200;

// Synthetic time of frame i: 0, 16, 33, 50, 66, ... ms (60 fps on whole milliseconds).
std::int64_t frame_time_ms(std::uint64_t i) { return static_cast<std::int64_t>(i * 1000 / kFps); }

std::uint64_t splitmix(std::uint64_t& s) {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fill_random(std::uint64_t& s, std::uint8_t* p, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 8) {
        const std::uint64_t v = splitmix(s);
        std::memcpy(p + k, &v, std::min<std::size_t>(8, n - k));
    }
}

// An access unit of `size` random bytes cut into one to three length-prefixed NAL units
// (4-byte big-endian length, forbidden bit clear, type 5 for a keyframe, else 1).
Bytes synthetic_unit(std::uint32_t seed, std::uint64_t index, bool keyframe) {
    std::uint64_t s = (std::uint64_t(seed) << 32) ^ (index * 0xD1B54A32D192ED03ull);
    const std::size_t size = 200 + splitmix(s) % (60000 - 200 + 1);
    Bytes b(size);
    fill_random(s, b.data(), size);
    const int units = 1 + static_cast<int>(splitmix(s) % 3);
    std::size_t at = 0;
    for (int u = 0; u < units; ++u) {
        const std::size_t left = size - at;
        const std::size_t len = u == units - 1 ? left : 5 + splitmix(s) % (left / 2);
        const std::size_t nal = len - 4;
        b[at] = static_cast<std::uint8_t>(nal >> 24);
        b[at + 1] = static_cast<std::uint8_t>(nal >> 16);
        b[at + 2] = static_cast<std::uint8_t>(nal >> 8);
        b[at + 3] = static_cast<std::uint8_t>(nal);
        b[at + 4] = keyframe ? 0x65 : 0x41;
        at += len;
    }
    return b;
}

std::vector<std::int16_t> chunk_samples(std::uint32_t seed, std::uint64_t k) {
    std::uint64_t s = (std::uint64_t(seed) << 32) ^ (k * 0x9E3779B97F4A7C15ull) ^ 0x5A5A;
    std::vector<std::int16_t> v(kChunkSamples);
    fill_random(s, reinterpret_cast<std::uint8_t*>(v.data()), v.size() * 2);
    return v;
}

Bytes little_endian(const std::vector<std::int16_t>& samples) {
    Bytes b(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        b[2 * i] = static_cast<std::uint8_t>(v);
        b[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return b;
}

// Two seconds of the `counter` pattern from the real encoder, repeated by the runs that
// need decodable frames (120 frames hold two whole groups of pictures, so the repeat
// still starts every group with its keyframe).
struct Pattern {
    Bytes sps, pps;
    std::uint32_t width = 0, height = 0;
    std::vector<Bytes> units;
    // Every 60th frame, and where the encoder saw a scene change.
    std::vector<bool> keyframes;
};

Result<Pattern> encode_pattern() {
    VANTLE_ASSIGN_OR_RETURN(auto enc, create_openh264_encoder(kFps, 160, 96, 1000));
    Pattern p;
    p.width = enc->width();
    p.height = enc->height();
    for (std::uint64_t i = 0; i < 2 * kGop; ++i) {
        const auto pic = encoder_test::counter_picture(p.width, p.height, i);
        VANTLE_ASSIGN_OR_RETURN(auto frame, enc->encode(pic, frame_time_ms(i)));
        if (!frame) return Err(fmt::format("the encoder held frame {}", i));
        if (i % kGop == 0 && !frame->keyframe) return Err(fmt::format("frame {} is no keyframe", i));
        p.keyframes.push_back(frame->keyframe);
        p.units.push_back(std::move(frame->data));
    }
    if (!enc->sps() || !enc->pps()) return Err("the encoder gave no parameter sets");
    p.sps = *enc->sps();
    p.pps = *enc->pps();
    return p;
}

// One run: its seed decides the kill delay and the frames' bytes; `pattern` set: the
// frames are the encoder's.
struct Plan {
    std::uint32_t seed = 0;
    std::chrono::microseconds delay{0};
    const Pattern* pattern = nullptr;
    // With `pattern`: the session is recovered into a clip afterwards.
    bool recover = false;

    std::uint64_t max_frames() const { return pattern ? kMaxPatternFrames : kMaxFrames; }
    Bytes unit(std::uint64_t i) const {
        return pattern ? pattern->units[i % pattern->units.size()] : synthetic_unit(seed, i, keyframe(i));
    }
    bool keyframe(std::uint64_t i) const {
        return pattern ? pattern->keyframes[i % pattern->keyframes.size()] : i % kGop == 0;
    }
    Bytes sps() const { return pattern ? pattern->sps : Bytes{0x67, 0x64, 0x00, 0x2a, 0xac, 0x2b, 0x40, 0x3c}; }
    Bytes pps() const { return pattern ? pattern->pps : Bytes{0x68, 0xee, 0x3c, 0xb0}; }
    std::uint32_t width() const { return pattern ? pattern->width : 1920; }
    std::uint32_t height() const { return pattern ? pattern->height : 1080; }
};

SessionIdentity seeded_identity(std::uint32_t seed) {
    SessionIdentity id(0xC0DE0000ull + seed);
    id.game = "Kill Test";
    id.exe = "killtest";
    id.started_at_ms = 1767225600000;
    id.fps = kFps;
    return id;
}

// What the writer reports after each video push (one pipe write, so it arrives whole
// or not at all).
struct Report {
    std::int64_t frame = -1;
    std::int64_t time_ms = 0;
    std::int64_t chunks = 0;  // sound chunks pushed so far
};

// The writer, in the forked child: never returns; ends with _exit on an error, else
// is killed.
[[noreturn]] void writer(const fs::path& clip_folder, const Plan& plan, int report_fd) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto clock = std::make_shared<platform::ManualClock>();
    const SpillEnv env{clock, [](const fs::path&) { return std::optional<std::uint64_t>(); }};
    const auto id = seeded_identity(plan.seed);
    auto video = journal_create(clip_folder, &id, JournalStream::Video, env);
    if (!video.ok()) ::_exit(10);
    auto sound = journal_create(clip_folder, &id, JournalStream::Game, env);
    if (!sound.ok()) ::_exit(11);
    const std::optional<Bytes> sps = plan.sps(), pps = plan.pps();
    const SessionJournal::AudioFormat format{kRate, kChannels};
    // Like the buffers, the writer holds every spilled place, so no segment goes away.
    std::vector<SpillRef> held;
    held.reserve(plan.max_frames() * 3);
    std::int64_t chunks = 0;
    for (std::uint64_t i = 0; i < plan.max_frames(); ++i) {
        const std::int64_t t = frame_time_ms(i);
        for (; chunks * kChunkMs <= t; ++chunks) {
            const auto samples = chunk_samples(plan.seed, static_cast<std::uint64_t>(chunks));
            auto r = journal_spill_chunk(**sound, samples, kSourceBase + chunks * kChunkMs, format);
            if (!r.ok()) ::_exit(12);
            held.push_back(std::move(r).value());
        }
        BufferedFrame f;
        f.data = std::make_shared<const Bytes>(plan.unit(i));
        f.pts_ms = t;
        f.source_ms = kSourceBase + t;
        f.duration_ms = static_cast<std::uint64_t>(frame_time_ms(i + 1) - t);
        f.keyframe = plan.keyframe(i);
        auto r = journal_spill_frame(**video, f, sps, pps, plan.width(), plan.height());
        if (!r.ok()) ::_exit(13);
        held.push_back(std::move(r).value());
        const Report rep{static_cast<std::int64_t>(i), t, chunks};
        if (::write(report_fd, &rep, sizeof rep) != static_cast<ssize_t>(sizeof rep)) ::_exit(14);
        clock->advance(std::chrono::milliseconds(frame_time_ms(i + 1) - t));
    }
    for (;;) ::pause();
}

// Reads reports until the deadline, or with none until the writer's end of the pipe
// closes; keeps the last whole one.
void read_reports(int fd, std::optional<std::chrono::steady_clock::time_point> deadline, std::string& pending,
                  std::optional<Report>& last) {
    char buf[1 << 16];
    for (;;) {
        timespec ts{};
        const timespec* timeout = nullptr;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            timeout = &ts;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::ppoll(&p, 1, timeout, nullptr);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        pending.append(buf, static_cast<std::size_t>(got));
        const std::size_t whole = pending.size() / sizeof(Report) * sizeof(Report);
        if (whole > 0) {
            Report r;
            std::memcpy(&r, pending.data() + whole - sizeof(Report), sizeof r);
            last = r;
            pending.erase(0, whole);
        }
    }
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

struct Totals {
    int runs = 0, early = 0, torn = 0, decoded = 0, recovered = 0;
    std::uint64_t frames = 0, most_segments = 0;
};

// Segment files opened as the recovery opens them: no session, so nothing is deleted
// when the last reference goes.
struct SegmentFiles {
    fs::path folder;
    std::map<std::uint32_t, std::shared_ptr<SpillSegment>> open;
    SpillRef place(std::uint32_t segment, std::uint64_t offset, std::uint32_t length) {
        auto& seg = open[segment];
        if (!seg) {
            const fs::path path = folder / segment_file_name(segment);
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            seg = std::make_shared<SpillSegment>(path, segment, nullptr, ec ? 0 : size);
        }
        return SpillRef{seg, offset, length};
    }
};

JournalContents read_journal(const fs::path& folder) {
    auto r = journal_read(folder / kJournalFileName);
    EXPECT_TRUE(r.ok()) << folder << ": " << r.error.text;
    return r.ok() ? *r.contents : JournalContents{};
}

// Checks the video journal; the number of frames it must have kept goes to `flushed`.
void check_video(const Plan& plan, const fs::path& folder, const JournalContents& j, const Report& last,
                 Totals& totals, std::size_t& flushed) {
    const auto owner = seeded_identity(plan.seed).owner;
    EXPECT_EQ(j.header.session, fmt::format("{:016x}", owner));
    EXPECT_EQ(j.header.fps, kFps);
    EXPECT_EQ(j.header.game, "Kill Test");
    EXPECT_FALSE(j.header.track);
    ASSERT_TRUE(j.video) << "no parameter-set record";
    EXPECT_EQ(j.video->sps, plan.sps());
    EXPECT_EQ(j.video->pps, plan.pps());
    EXPECT_EQ(j.video->width, plan.width());
    EXPECT_EQ(j.video->height, plan.height());
    const auto& frames = j.video->frames;
    // The writer may have finished one push after its last report, never two.
    ASSERT_LE(frames.size(), static_cast<std::size_t>(last.frame) + 2);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto& f = frames[i];
        const std::int64_t t = frame_time_ms(i);
        ASSERT_EQ(f.pts_ms, t) << "frame " << i;
        ASSERT_EQ(f.source_ms, kSourceBase + t) << "frame " << i;
        ASSERT_EQ(f.duration_ms, static_cast<std::uint64_t>(frame_time_ms(i + 1) - t)) << "frame " << i;
        ASSERT_EQ(f.keyframe, plan.keyframe(i)) << "frame " << i;
        totals.most_segments = std::max<std::uint64_t>(totals.most_segments, f.segment + 1);
    }

    // Flushed: every frame pushed more than a second before the last report.
    flushed = 0;
    while (flushed <= static_cast<std::size_t>(last.frame) && last.time_ms - frame_time_ms(flushed) > 1000) ++flushed;
    const auto range = journal_playable_range(folder, frames);
    if (flushed == 0 && !range) return;
    ASSERT_TRUE(range) << frames.size() << " frames named, none playable";
    EXPECT_EQ(range->first, 0u);
    // The journal never names a frame whose bytes the segment files do not hold.
    EXPECT_EQ(range->second, frames.size());
    ASSERT_GE(range->second, flushed) << "last report: frame " << last.frame << " at " << last.time_ms << " ms";
    totals.frames += range->second - range->first;

    SegmentFiles files{folder, {}};
    SpillReadCache cache;
    std::vector<EncodedFrame> decodable;
    for (std::size_t i = range->first; i < range->second; ++i) {
        const auto& f = frames[i];
        Bytes got;
        const Status read = spill_read_range(cache, files.place(f.segment, f.offset, f.length), got);
        ASSERT_TRUE(read.ok()) << "frame " << i << ": " << read.error();
        ASSERT_TRUE(got == plan.unit(i)) << "frame " << i << " reads back other bytes";
        if (plan.pattern) {
            EncodedFrame e;
            e.data = std::move(got);
            decodable.push_back(std::move(e));
        }
    }
    if (plan.pattern && !decodable.empty()) {
        encoder_test::ScratchDir dir;
        const auto decoded = encoder_test::decode_with_ffprobe(dir.path(), j.video->sps, j.video->pps, decodable);
        ASSERT_TRUE(decoded.ok()) << decoded.error();
        EXPECT_EQ(decoded->frames, static_cast<long>(decodable.size()));
        ++totals.decoded;
    }
}

void check_sound(const Plan& plan, const fs::path& folder, const JournalContents& j, const Report& last) {
    EXPECT_EQ(j.header.track, std::optional<std::string>("game"));
    EXPECT_EQ(j.header.session, fmt::format("{:016x}", seeded_identity(plan.seed).owner));
    ASSERT_TRUE(j.audio) << "no sample-format record";
    EXPECT_EQ(j.audio->sample_rate, kRate);
    EXPECT_EQ(j.audio->channels, kChannels);
    const auto& chunks = j.audio->chunks;
    // Every chunk record is flushed at once, after the chunk's samples.
    ASSERT_GE(chunks.size(), static_cast<std::size_t>(last.chunks));
    SegmentFiles files{folder, {}};
    SpillReadCache cache;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        const auto& c = chunks[k];
        ASSERT_EQ(c.start_ms, kSourceBase + static_cast<std::int64_t>(k) * kChunkMs) << "chunk " << k;
        ASSERT_EQ(c.length, kChunkSamples * 2) << "chunk " << k;
        Bytes got;
        const Status read = spill_read_range(cache, files.place(c.segment, c.offset, c.length), got);
        ASSERT_TRUE(read.ok()) << "chunk " << k << ": " << read.error();
        ASSERT_TRUE(got == little_endian(chunk_samples(plan.seed, k))) << "chunk " << k << " reads back other bytes";
    }
}

// The session as the listing offers it, recovered in process with the encoder program
// (which adds the sound); the clip must hold every flushed frame and a sound track, and
// the session's files must stay as they were.
void check_recovery(const fs::path& video, const fs::path& sound, std::size_t flushed, std::size_t playable) {
    UnfinishedSession session;
    session.folder = video;
    session.audio_folders = {sound};
    session.game = "Kill Test";
    const auto journal_bytes = fs::file_size(video / kJournalFileName);
    RecoveryEnv env;
    env.free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(); };
    const auto clip = session_recover(Settings{}, "/usr/bin/ffmpeg", "", session, env);
    if (playable == 0) {
        ASSERT_FALSE(clip.ok());
        EXPECT_EQ(clip.error(), kNoPictureToRecover);
        return;
    }
    ASSERT_TRUE(clip.ok()) << clip.error();
    const auto counted = testing::run_program({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams",
                                               "v:0", "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                               "file:" + *clip});
    ASSERT_TRUE(counted) << "ffprobe could not read " << *clip;
    const long frames = std::strtol(counted->c_str(), nullptr, 10);
    // Every frame of the range is whole, so none is cut by the recovery's tail check.
    EXPECT_GE(frames, static_cast<long>(flushed));
    EXPECT_EQ(frames, static_cast<long>(playable));
    const auto probe = testing::ffprobe(*clip);
    ASSERT_TRUE(probe);
    int sound_tracks = 0;
    for (const auto& s : (*probe)["streams"]) sound_tracks += s.value("codec_type", "") == "audio";
    EXPECT_GE(sound_tracks, 1) << "the clip has no sound";
    EXPECT_EQ(fs::file_size(video / kJournalFileName), journal_bytes);
    EXPECT_TRUE(fs::exists(video / segment_file_name(0)));
    EXPECT_TRUE(fs::exists(sound / kJournalFileName));
}

void kill_run(const Plan& plan, Totals& totals) {
    testing::TempDir dir;
    const fs::path clip_folder = dir.path() / "clips";
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // A child forked from a process with other threads could inherit a held lock.
    ASSERT_EQ(thread_count(), 1u) << "the writer must be forked from a single thread";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        writer(clip_folder, plan, fds[1]);
    }
    ::close(fds[1]);
    std::string pending;
    std::optional<Report> last;
    read_reports(fds[0], std::chrono::steady_clock::now() + plan.delay, pending, last);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    read_reports(fds[0], std::nullopt, pending, last);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with code " << WEXITSTATUS(status);
    ++totals.runs;
    if (!last) {
        ++totals.early;  // killed before its first push was through
        return;
    }

    std::optional<fs::path> video, sound;
    for (const auto& e : fs::directory_iterator(clip_folder / kBufferFolderName)) {
        ASSERT_EQ(e.path().filename().string().rfind(fmt::format("{}-", pid), 0), 0u) << e.path();
        const auto header = journal_read_header(e.path() / kJournalFileName);
        ASSERT_TRUE(header.ok()) << e.path() << ": " << header.error.text;
        (header.contents->header.stream == "video" ? video : sound) = e.path();
    }
    ASSERT_TRUE(video && sound) << "expected a video and a sound folder";
    const auto vj = read_journal(*video);
    const auto sj = read_journal(*sound);
    totals.torn += vj.torn + sj.torn;
    std::size_t flushed = 0;
    {
        SCOPED_TRACE("video journal");
        check_video(plan, *video, vj, *last, totals, flushed);
    }
    {
        SCOPED_TRACE("sound journal");
        check_sound(plan, *sound, sj, *last);
    }
    if (plan.recover) {
        SCOPED_TRACE("recovery");
        const auto range = vj.video ? journal_playable_range(*video, vj.video->frames) : std::nullopt;
        check_recovery(*video, *sound, flushed, range ? range->second - range->first : 0);
        ++totals.recovered;
    }
}

std::vector<std::uint32_t> seeds() {
    std::vector<std::uint32_t> out;
    if (const char* chosen = std::getenv("VANTLE_KILL_SEEDS"); chosen && *chosen) {
        std::stringstream in(chosen);
        std::string item;
        while (std::getline(in, item, ',')) out.push_back(static_cast<std::uint32_t>(std::stoul(item)));
        return out;
    }
    for (std::uint32_t s = 1; s <= 40; ++s) out.push_back(s);
    return out;
}

TEST(SessionCrash, KillTestOverManyRandomKillPointsRecoversEveryTime) {
    const auto pattern = encode_pattern();
    ASSERT_TRUE(pattern.ok()) << pattern.error();
    Totals totals;
    for (const std::uint32_t seed : seeds()) {
        SCOPED_TRACE(fmt::format("seed {} (replay: VANTLE_KILL_SEEDS={})", seed, seed));
        std::uint64_t s = seed;
        Plan plan;
        plan.seed = seed;
        // Mostly well into the run (rotations, several flushes; a few after the writer
        // stopped), sometimes right at the start (creation, the first records).
        plan.delay = std::chrono::microseconds(seed % 8 == 3 ? splitmix(s) % 5000 : 5000 + splitmix(s) % 145000);
        // Every fourth run writes real encoder output and checks that it decodes; every
        // other one of those recovers the session too.
        if (seed % 4 == 0) plan.pattern = &*pattern;
        plan.recover = seed % 8 == 0;
        kill_run(plan, totals);
    }
    std::cout << fmt::format(
        "runs {}, killed before the first frame {}, torn journals {}, playable frames {}, most segments {}, "
        "decoded runs {}, recovered runs {}\n",
        totals.runs, totals.early, totals.torn, totals.frames, totals.most_segments, totals.decoded, totals.recovered);
}

}  // namespace
}  // namespace vantle
