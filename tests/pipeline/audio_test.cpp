// The sound of a saved clip: the WAV cut per source (window, silence, overlap), levels
// and levelling, the encoder program's command lines run for real, the tracks that come
// out, and the save taking the sound out of the running audio.
#include "pipeline/audio.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <tuple>

#include "audio/audio_capture.h"
#include "audio/taps.h"
#include "buffer/frames_mp4.h"
#include "buffer/replay_buffer.h"
#include "buffer/sandbox_feed.h"
#include "buffer/spill.h"
#include "core/folders.h"
#include "e2e/harness.h"
#include "core/log.h"
#include "mp4/probes.h"
#include "pipeline/media_fixture.h"
#include "pipeline/save_fixture.h"
#include "pipeline/cut.h"
#include "pipeline/writer.h"
#include "settings/record.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using audio::AudioChunk;
using Names = std::vector<std::string>;
using Chunks = std::vector<AudioChunk>;

// The mux tests start this program for real, and they need it at this fixed path. Tests of the
// failure paths pass another program in its place.
constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// ---- Helpers -------------------------------------------------------------------------

AudioChunk chunk(std::int64_t start_ms, std::vector<std::int16_t> samples, std::uint8_t tag = 0) {
    AudioChunk c;
    c.start_ms = start_ms;
    c.samples = std::move(samples);
    // The tag decides what the cut does with a chunk that starts before the window. The cases
    // below expect a chunk tagged 1 to give its later part and one tagged 0 to be left out whole,
    // so a test about the window's edge has to set it.
    c.opened_in_ring = tag;
    return c;
}

// `count` samples counting up from `first`.
std::vector<std::int16_t> ramp(std::int16_t first, std::size_t count) {
    std::vector<std::int16_t> v(count);
    // The sum is computed as a `size_t` and narrowed back, so the values stay distinct and rising
    // only while first + count stays within the 16-bit range.
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<std::int16_t>(first + i);
    return v;
}

// The header fields stay zero and the samples empty when the WAV is too short to hold a header, so
// a comparison with the expected values then fails by itself.
struct Wav {
    std::uint32_t riff_size = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::uint16_t format = 0, channels = 0, block_align = 0, bits = 0;
    std::vector<std::int16_t> samples;
};

// Reads the plain layout only: a format block of 16 bytes, the data tag at byte 36 and samples
// from byte 44. Anything else is reported by the expectations on the tags, while the fields are
// still filled from the fixed positions.
Wav read_wav(const fs::path& p) {
    const std::string b = testing::read_file(p);
    Wav w;
    if (b.size() < 44) return w;
    auto u32 = [&](std::size_t at) {
        // Each byte goes through an unsigned 8-bit type first. `char` may be signed, and a byte
        // such as 0xff would then widen to a negative number and set all the higher bits of the
        // sum.
        return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
    };
    auto u16 = [&](std::size_t at) {
        return static_cast<std::uint16_t>(std::uint8_t(b[at]) | std::uint8_t(b[at + 1]) << 8);
    };
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    w.riff_size = u32(4);
    w.format = u16(20);
    w.channels = u16(22);
    w.rate = u32(24);
    w.byte_rate = u32(28);
    w.block_align = u16(32);
    w.bits = u16(34);
    w.data_size = u32(40);
    // The count comes from the real size and not from the header's data size, so tests that check
    // both would notice a header that disagrees with the samples behind it.
    w.samples.resize((b.size() - 44) / 2);
    for (std::size_t i = 0; i < w.samples.size(); ++i) w.samples[i] = static_cast<std::int16_t>(u16(44 + 2 * i));
    return w;
}

// A source delivering a sine tone in blocks of 100 ms over [from_ms, to_ms).
std::vector<AudioChunk> tone(double hz, std::int64_t from_ms, std::int64_t to_ms, std::uint16_t channels = 2,
                             double amplitude = 8000, std::uint32_t rate = 48000) {
    std::vector<AudioChunk> out;
    const std::int64_t per_block = 100;
    for (std::int64_t t = from_ms; t < to_ms; t += per_block) {
        // The last block is shorter when the range is not a multiple of 100 ms. At 48 kHz a full
        // block is 100 * 48000 / 1000 = 4800 frames, and 40 ms left over would give 1920.
        const std::int64_t frames = std::min(per_block, to_ms - t) * rate / 1000;
        std::vector<std::int16_t> s;
        s.reserve(static_cast<std::size_t>(frames) * channels);
        for (std::int64_t i = 0; i < frames; ++i) {
            // The phase follows the absolute time and not the position in the block, so
            // neighbouring blocks join without a jump. A click at each join would spread power
            // over other frequencies and blur the tone checks.
            const double secs = static_cast<double>(t) / 1000.0 + static_cast<double>(i) / rate;
            const double x = amplitude * std::sin(2 * std::numbers::pi * hz * secs);
            const auto v = static_cast<std::int16_t>(std::lround(x));
            // Channels are interleaved and all carry the same value, so the tone has the same
            // level whichever channel is looked at.
            for (std::uint16_t c = 0; c < channels; ++c) s.push_back(v);
        }
        out.push_back(chunk(t, std::move(s)));
    }
    return out;
}

// The channel count and rate must match those the chunks were made with. The slot exists even when
// there are no chunks, which is not the same as a source that was never given.
ClipAudioSource source(std::vector<AudioChunk> chunks, std::uint16_t channels = 2, std::uint32_t rate = 48000) {
    return ClipAudioSource{rate, channels, std::move(chunks)};
}

using testing::rms;
using testing::tone_power;

// The frequency among `candidates` that carries the most power in the track.
double dominant(const std::vector<std::int16_t>& s, const std::vector<double>& candidates) {
    // The power starts below zero so that the first candidate is taken even when the track is
    // silent. On equal powers the earlier candidate stays, and without candidates the answer is 0.
    double best = 0, best_power = -1;
    for (double hz : candidates)
        if (const double p = tone_power(s, 0, s.size(), hz); p > best_power) best_power = p, best = hz;
    return best;
}

// The clip video of the fixture stream: frames on the capture clock from 0.
struct Video {
    // Stays empty when the stream could not be fed. Callers assert on that before they use the
    // lengths.
    fs::path path;
    std::uint64_t length_ms = 0;
    // The end of the last frame on the capture clock, the same clock as the chunks' start times.
    // Together with the length it places the sound window: from `end_ms` - `length_ms` to
    // `end_ms`.
    std::uint64_t end_ms = 0;
};

// Feeds the fixture stream through a fresh replay buffer and writes the buffered frames as a video
// without sound. The lengths are taken from the same frames that are written, so the sound cut
// with them has to match this picture.
Video write_video(const fs::path& folder, std::uint32_t seconds) {
    auto state = std::make_shared<SharedState>(settings_default());
    Video v;
    if (!feed_annexb_stream(*state, testing::h264_fixture(seconds), "Game", 30, 320, 240).ok()) return v;
    auto st = lock_or_recover(*state);
    const std::vector<BufferedFrame> frames = st->buffer->copy_from(0);
    const auto& last = frames.back();
    // The difference of the two times covers only the gaps between frame starts, so the last
    // frame's own duration is added. Without it the sound would come out one frame shorter than
    // the picture.
    v.length_ms = static_cast<std::uint64_t>(last.pts_ms - frames.front().pts_ms) + last.duration_ms;
    v.end_ms = static_cast<std::uint64_t>(*last.source_ms) + last.duration_ms;
    v.path = folder / "clip__video.mp4";
    EXPECT_TRUE(mp4_write_frames(frames, *st->buffer->sps(), *st->buffer->pps(), 30, 320, 240, v.path).ok());
    return v;
}

// The probe gives durations as text, hence the conversion. In the clips made here stream 0 is the
// video and the sound tracks follow it.
double stream_duration(const json::Json& probe, int index) {
    return std::stod(probe["streams"][index]["duration"].get<std::string>());
}

// Keeps the work folders of the mux inside a temporary root.
class SoundTracks : public ::testing::Test {
protected:
    // The environment belongs to the whole process and outlives the fixture, so both steps are
    // mirrored in `TearDown`. The reset comes after the variable is set, so that folders are
    // looked up with the new value in place.
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", dir.path().c_str(), 1);
        config_dir_testing::reset_for_tests();
    }
    // Runs before the members are destroyed, so the temporary directory still exists while the
    // variable that points to it is taken away.
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    fs::path mux_folder() const { return dir.path() / "cache" / "work" / "mux"; }
    // The existence check has to come first, because `fs::is_empty` throws on a path that does not
    // exist. A folder that is gone and one that is merely empty both count as cleaned up.
    bool mux_folder_empty() const { return !fs::exists(mux_folder()) || fs::is_empty(mux_folder()); }

    testing::TempDir dir;
};

// ---- The WAV cut -----------------------------------------------------------------------

// At 1000 Hz mono one sample is one millisecond, so positions read as times.
TEST_F(SoundTracks, ChunksLandAtTheirTimeInTheWindow) {
    // The window runs from `end` - `length` to `end`, in milliseconds. `want` is the whole content
    // expected of the WAV, silence included, so its size also states the planned length.
    struct Case {
        const char* name;
        std::vector<AudioChunk> chunks;
        std::uint64_t length;
        std::optional<std::uint64_t> end;
        std::vector<std::int16_t> want;
    };
    auto cat = [](std::initializer_list<std::vector<std::int16_t>> parts) {
        std::vector<std::int16_t> v;
        for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    const std::vector<std::int16_t> z5(5, 0), z10(10, 0);
    // Two cases in numbers. In the overlap case the second chunk is due at 10 but 15 samples are
    // written already, so it takes 15 to 25 and five zeros follow; none of its samples are lost.
    // In the case without an end time the last chunk starts at 20, so the window is 5 to 20: the
    // first chunk gives its samples 6 to 10, the second all ten, and the last one, which starts
    // where the window ends, gives nothing.
    const Case cases[] = {
        {"a hole between chunks is silence, and so is the rest of the window",
         {chunk(0, ramp(1, 10)), chunk(20, ramp(21, 10))}, 40, 40, cat({ramp(1, 10), z10, ramp(21, 10), z10})},
        {"an overlapping chunk goes after what is written",
         {chunk(0, ramp(1, 15)), chunk(10, ramp(101, 10))}, 30, 30, cat({ramp(1, 15), ramp(101, 10), z5})},
        {"without an end time the window ends at the last chunk's start",
         {chunk(0, ramp(1, 10), 1), chunk(10, ramp(11, 10)), chunk(20, ramp(21, 10))}, 15, std::nullopt,
         cat({ramp(6, 5), ramp(11, 10)})},
        {"a merged chunk (tag 1) reaching into the window gives its later part",
         {chunk(0, ramp(1, 10), 1), chunk(10, ramp(11, 5))}, 10, 15, cat({ramp(6, 10)})},
        {"a delivered block (tag 0) starting before the window is left out",
         {chunk(0, ramp(1, 10), 0), chunk(10, ramp(11, 5))}, 10, 15, cat({z5, ramp(11, 5)})},
        {"a chunk after the end is left out and the file keeps its planned length",
         {chunk(0, ramp(1, 5)), chunk(50, ramp(51, 5))}, 10, 10, cat({ramp(1, 5), z5})},
    };
    for (const auto& c : cases) {
        const fs::path wav = dir.path() / "t.wav";
        // The cut refuses to write over an existing file, so the WAV of the case before has to go
        // first.
        fs::remove(wav);
        auto r = write_wav_track(c.chunks, 1000, 1, c.length, c.end, wav);
        // There are two layers in the result: an error, or success with optional levels. Success
        // without levels means that nothing was written, so both must be checked before the WAV is
        // read.
        ASSERT_TRUE(r.ok() && *r) << c.name;
        const Wav w = read_wav(wav);
        EXPECT_EQ(w.samples, c.want) << c.name;
        EXPECT_EQ(w.data_size, c.want.size() * 2) << c.name;
    }
}

// A tap of 48 kHz mono whose every sample is its frame's number (plus 1, so that 0 is
// silence) feeds a track through its input procedure, with each cycle stamped with its
// capture time and delivered when the case says; the WAV of the first 100 ms must hold
// every delivered frame at its own place and silence where the device sent nothing.
TEST_F(SoundTracks, ALateBurstFillsItsOwnPlaceAndAStoppedDeviceLeavesAGap) {
    constexpr std::uint32_t kRate = 48000;
    // `first_frame` fixes when the sound was captured and `delivered_ms` when the callback is
    // called, both counted from the device's frame 0. Keeping the two apart is what lets a case
    // deliver late without changing where the sound belongs.
    struct Cycle {
        std::uint32_t first_frame;
        std::uint32_t frames;
        double delivered_ms;
    };
    // Cycles of `frames` over [from, to), each delivered when its last frame is in.
    auto on_time = [](std::uint32_t frames, std::uint32_t from, std::uint32_t to) {
        std::vector<Cycle> out;
        for (std::uint32_t f = from; f < to; f += frames)
            out.push_back({f, frames, static_cast<double>(f + frames) * 1000 / kRate});
        return out;
    };
    struct Case {
        const char* what;
        std::vector<Cycle> cycles;
        double stream_start_ms;  // of the recording, on the cycles' clock
        std::pair<std::uint32_t, std::uint32_t> missing;  // frames the device never sent
    };
    // Ten cycles of 10 ms. Cycles 2 to 6 were due at 30 to 70 ms and now all arrive at 75, still
    // ahead of cycle 7 at 80, so the order of delivery does not change, only its timing.
    std::vector<Cycle> burst = on_time(480, 0, 4800);
    for (std::size_t k = 2; k < 7; ++k) burst[k].delivered_ms = 75;  // the delivery thread waited 45 ms
    // Frames 0 to 960 are the first 20 ms and frame 3840 is at 80 ms, so 2880 frames, or 60 ms,
    // were never sent. The loop below joins the second part without renumbering it.
    std::vector<Cycle> stopped = on_time(480, 0, 960);
    for (const Cycle& c : on_time(480, 3840, 4800)) stopped.push_back(c);
    const Case cases[] = {
        {"on time", on_time(480, 0, 4800), 0, {0, 0}},
        {"a late burst of five cycles", burst, 0, {0, 0}},
        {"a device that stopped for 60 ms", stopped, 0, {960, 3840}},
        // 10.67 ms a cycle, the first frame half a millisecond after the stream start:
        // whole-millisecond times put some cycles up to a millisecond early, which is
        // no gap (the sound sits half a millisecond early, as the first cycle does).
        {"cycles that do not fall on whole milliseconds", on_time(512, 0, 5120), -0.5, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_shared<platform::ManualClock>();
        auto tracks = std::make_shared<audio::AudioTracks>(10, true);
        audio::set_track_format(*tracks, tracks->game, kRate, 1);
        audio::TapCallbackState state;
        // Frame 0 lies one second after the clock's first reading. The case whose stream starts
        // half a millisecond before frame 0 thus still gets a start later than that reading.
        const auto origin = clock->now() + std::chrono::seconds(1);  // the cycles' frame 0
        clock->advance(std::chrono::seconds(1));
        // Converted through microseconds because the start can be a fraction of a millisecond:
        // -0.5 becomes -500 microseconds, while whole milliseconds would cut it to 0 and undo the
        // case.
        state.start = origin + std::chrono::microseconds(static_cast<std::int64_t>(c.stream_start_ms * 1000));
        state.clock = clock;
        state.tracks = tracks;
        // A plain pointer into the object that `state.tracks` keeps alive, so the two have to
        // refer to the same tracks.
        state.target = &tracks->game;
        state.format.sample_rate = kRate;
        state.format.format_id = platform::kAudioFormatLinearPCM;
        state.format.format_flags = platform::kAudioFormatFlagIsSignedInteger | platform::kAudioFormatFlagIsPacked;
        state.format.bits_per_channel = 16;
        state.format.channels_per_frame = 1;
        // Nanoseconds are fine enough for cycles that do not end on whole milliseconds: 512 frames
        // at 48 kHz last 10.667 ms.
        auto at_ms = [&](double ms) { return origin + std::chrono::nanoseconds(static_cast<std::int64_t>(ms * 1e6)); };
        std::vector<std::int16_t> values;
        for (const Cycle& cycle : c.cycles) {
            // The clock moves forward only. In the burst the first of the five cycles takes it to
            // 75 ms and the other four find it there already, so they arrive at the same instant.
            if (clock->now() < at_ms(cycle.delivered_ms)) clock->advance(at_ms(cycle.delivered_ms) - clock->now());
            // One vector backs the buffer of each cycle in turn. The callback therefore has to
            // take the samples over before it returns; a pointer kept for later would see the
            // values of a following cycle.
            values.resize(cycle.frames);
            for (std::uint32_t i = 0; i < cycle.frames; ++i)
                values[i] = static_cast<std::int16_t>(cycle.first_frame + i + 1);
            const platform::AudioBuffer buffer{1, static_cast<std::uint32_t>(values.size() * 2), values.data()};
            const platform::AudioBufferList list{std::span<const platform::AudioBuffer>(&buffer, 1)};
            // The time stamp is the capture time of the cycle's first frame, not the time of
            // delivery. This is what allows a late cycle to be put in its own place.
            audio::tap_input_callback(state, &list,
                                      platform::AudioTimeStamp{at_ms(cycle.first_frame * 1000.0 / kRate)});
        }
        Chunks chunks;
        for (const auto& chunk : tracks->game.lock()->chunks) chunks.push_back(chunk);

        const fs::path wav = dir.path() / "placed.wav";
        fs::remove(wav);
        // The window of 100 ms holds 4800 frames. The case with cycles of 512 frames sends 5120,
        // so the sound past the window has to be cut off there.
        auto r = write_wav_track(chunks, kRate, 1, 100, 100, wav);
        ASSERT_TRUE(r.ok() && *r) << r.error();
        const Wav w = read_wav(wav);
        ASSERT_EQ(w.samples.size(), 4800u);
        // Starts as silence, and each frame that was sent gets its number plus 1. A `missing` pair
        // of {0, 0} is an empty range, so those cases expect all the frames.
        std::vector<std::int16_t> want(4800);
        for (std::uint32_t f = 0; f < want.size(); ++f)
            if (f < c.missing.first || f >= c.missing.second) want[f] = static_cast<std::int16_t>(f + 1);
        EXPECT_EQ(w.samples, want);
    }
}

TEST_F(SoundTracks, TheHeaderAndTheLengthFollowTheSourceFormat) {
    // 30 s of 48 kHz stereo is 2 880 000 samples whatever the chunks hold.
    const fs::path wav = dir.path() / "long.wav";
    auto r = write_wav_track(tone(440, 10'000, 12'000), 48000, 2, 30'000, 30'000, wav);
    ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "" : r.error());
    // The derived fields follow from the format: 2 channels of 2 bytes make a block of 4, 48 000
    // blocks a second make 192 000 bytes, and the RIFF size is the data size plus the 36 header
    // bytes that come after the size field.
    const Wav w = read_wav(wav);
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    EXPECT_EQ(w.byte_rate, 192000u);
    EXPECT_EQ(w.block_align, 4);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.data_size, 5'760'000u);
    EXPECT_EQ(w.riff_size, 5'760'036u);
    ASSERT_EQ(w.samples.size(), 2'880'000u);
    // Positions count the values of both channels, so one second is 96 000 of them. The exact zero
    // on both sides of the tone shows that the rest of the window is filled with plain silence.
    EXPECT_EQ(rms(w.samples, 0, 960'000), 0);                  // 0 .. 10 s
    EXPECT_GT(rms(w.samples, 960'000, 1'152'000), 5000);       // 10 .. 12 s
    EXPECT_EQ(rms(w.samples, 1'152'000, w.samples.size()), 0);  // 12 .. 30 s

    // Whole frames only: at 1500 Hz stereo a millisecond is 3 values, so 3 ms are 8
    // values (not 9) and a chunk 1 ms in starts at value 2 (not 3).
    const fs::path odd = dir.path() / "odd.wav";
    // One millisecond is 1.5 frames here and is rounded down to frame 1, which begins at value 2.
    // Rounding values instead of frames could start a chunk at an odd position, which would swap
    // left and right for all of it.
    r = write_wav_track(Chunks{chunk(1, {7, 7, 8, 8})}, 1500, 2, 3, 3, odd);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ(read_wav(odd).samples, (std::vector<std::int16_t>{0, 0, 7, 7, 8, 8, 0, 0}));
}

TEST_F(SoundTracks, LevelsOverTheWholeWindow) {
    const fs::path wav = dir.path() / "l.wav";
    // Half the window at half scale: peak -6.02 dBFS, RMS sqrt(0.125) = -9.03 dBFS.
    std::vector<std::int16_t> half(50, 16384);
    for (std::size_t i = 1; i < half.size(); i += 2) half[i] = -16384;
    auto r = write_wav_track(Chunks{chunk(0, half)}, 1000, 1, 100, 100, wav);
    ASSERT_TRUE(r.ok() && *r);
    // The silence in the second half counts towards the RMS. Over the chunk alone it would be 0.5,
    // or -6.02 dBFS like the peak; over twice as many samples the mean square halves from 0.25 to
    // 0.125.
    EXPECT_NEAR((*r)->peak_db, -6.0206, 0.001);
    EXPECT_NEAR((*r)->rms_db, -9.0309, 0.001);

    fs::remove(wav);
    r = write_wav_track(Chunks{chunk(0, std::vector<std::int16_t>(10, 0))}, 1000, 1, 10, 10, wav);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((*r)->peak_db, -120.0f);
    EXPECT_EQ((*r)->rms_db, -120.0f);
    // Silence has no logarithm, so levels stop at a floor of -120. An amplitude of 1e-9 would be
    // -180 dB and is raised to the same floor.
    EXPECT_EQ(dbfs(0.000000001), -120.0f);
    EXPECT_NEAR(dbfs(1.0), 0.0, 1e-6);
}

TEST_F(SoundTracks, NothingIsWrittenWithoutSoundInTheWindowAndErrorsCarryTheirContext) {
    const fs::path wav = dir.path() / "none.wav";
    const std::vector<AudioChunk> early = {chunk(0, ramp(1, 10))};
    // Three ways to have no sound: no chunks at all, a window of zero length, and a window of 95
    // to 100 ms after a chunk that ended at 10. Each is a success without levels and not an error,
    // so a caller can tell "nothing to add" from a failed write.
    for (auto r : {write_wav_track({}, 1000, 1, 10, 10, wav), write_wav_track(early, 1000, 1, 0, 10, wav),
                   write_wav_track(early, 1000, 1, 5, 100, wav)}) {
        ASSERT_TRUE(r.ok());
        EXPECT_FALSE(*r);
    }
    EXPECT_FALSE(fs::exists(wav));

    // 2^31 samples: 6 h 12 min of 48 kHz stereo; refused before the file is made.
    auto big = write_wav_track(early, 48000, 2, 22'369'622, 22'369'622, wav);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error(), "audio track over 4 GB, too long for a WAV");
    EXPECT_FALSE(fs::exists(wav));

    // The parent folder is missing, and the cut does not create it; the system's own text is
    // passed on behind a prefix that names the step.
    auto create = write_wav_track(early, 1000, 1, 10, 10, dir.path() / "missing" / "x.wav");
    ASSERT_FALSE(create.ok());
    EXPECT_EQ(create.error(), "create WAV: No such file or directory (os error 2)");

    // Only a new file of its own: a name already taken, or a link planted in its place,
    // is neither followed nor overwritten.
    const fs::path target = dir.path() / "elsewhere.txt";
    testing::write_file(target, "keep");
    fs::create_symlink(target, dir.path() / "link.wav");
    for (const fs::path& taken : {target, dir.path() / "link.wav"}) {
        auto r = write_wav_track(early, 1000, 1, 10, 10, taken);
        ASSERT_FALSE(r.ok()) << taken;
        EXPECT_EQ(r.error(), "create WAV: File exists (os error 17)") << taken;
    }
    EXPECT_EQ(testing::read_file(target), "keep");

    // A chunk kept in a segment file that is gone.
    AudioChunk lost = chunk(0, {});
    // 20 bytes are 10 samples, so the chunk would fill the window. Samples that cannot be read
    // back make the cut fail; they are not replaced with silence.
    lost.spill = SpillRef{std::make_shared<SpillSegment>(dir.path() / "gone.seg", 0, nullptr, 20), 0, 20};
    auto read = write_wav_track(Chunks{lost}, 1000, 1, 10, 10, wav);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "read audio from the long buffer: No such file or directory (os error 2)");
}

TEST_F(SoundTracks, SpilledSamplesAreReadBackFromTheirSegment) {
    const fs::path seg = dir.path() / "00000000.seg";
    std::string bytes;
    // Written low byte first, as the samples are read back: 300 is 0x012c and becomes 2c 01, and
    // -2 becomes fe ff. A negative value and one above 255 would both show swapped bytes or a lost
    // sign.
    for (std::int16_t v : {std::int16_t(-2), std::int16_t(300), std::int16_t(1), std::int16_t(2)})
        bytes += std::string{char(std::uint16_t(v) & 0xff), char(std::uint16_t(v) >> 8)};
    // Four filler bytes stand in front of the samples, so the reference below (offset 4, length 8
    // in a segment of 12 bytes) gives the right values only if its offset is honoured.
    testing::write_file(seg, "xxxx" + bytes);
    AudioChunk c = chunk(2, {});
    c.spill = SpillRef{std::make_shared<SpillSegment>(seg, 0, nullptr, 12), 4, 8};
    const fs::path wav = dir.path() / "s.wav";
    auto r = write_wav_track(Chunks{c}, 1000, 1, 8, 8, wav);
    ASSERT_TRUE(r.ok() && *r) << (r.ok() ? "" : r.error());
    EXPECT_EQ(read_wav(wav).samples, (std::vector<std::int16_t>{0, 0, -2, 300, 1, 2, 0, 0}));
}

// ---- Levelling and command lines -------------------------------------------------------

TEST(SoundLevelling, TheQuietestHeadroomAmongAudibleInputsDecides) {
    // Only the peak and the RMS differ between inputs; the path and the name play no part in the
    // expected gains.
    auto in = [](float peak, float rms) { return MuxInput{"x.wav", "Game", TrackLevels{peak, rms}}; };
    struct Case {
        std::vector<MuxInput> inputs;
        std::optional<float> gain;
    };
    // An input's headroom is the smaller of -1.5 minus its peak and -16 minus its RMS. For (-3,
    // -25) that is min(1.5, 9) = 1.5 and for (-20, -30) min(18.5, 14) = 14, so the first case
    // gives 1.5. Taking the smallest over the inputs keeps one gain for all of them without
    // pushing the loudest too far. For (-49, -80) the headroom is 47.5 and the gain stops at 30.
    const Case cases[] = {
        {{in(-3, -25), in(-20, -30)}, 1.5f},
        {{in(-30, -40)}, 24.0f},
        {{in(-3, -25), in(-50, -60)}, 1.5f},  // -50 dBFS peak takes no part
        {{in(-50, -60), in(-120, -120)}, std::nullopt},
        {{in(-1, -10)}, std::nullopt},       // negative: raised to 0, not applied
        {{in(-1.55f, -30)}, std::nullopt},   // 0.05 dB: not applied
        {{in(-1.6f, -30)}, 0.1f},
        {{in(-60, -90), in(-49, -80)}, 30.0f},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto g = levelling_gain(c.inputs);
        ASSERT_EQ(g.has_value(), c.gain.has_value());
        if (g) {
            EXPECT_NEAR(*g, *c.gain, 1e-4);
        }
    }
}

TEST(SoundMuxArguments, OneSourceAndAMixWithLevelling) {
    const std::vector<MuxInput> one = {{"/w/c__mic.wav", "Microphone", {}}};
    // A single source without gain needs no filter graph: its stream is mapped as it is and no
    // "Main" mix is made. Without a game the description keeps its prefix with nothing behind it.
    EXPECT_EQ(mux_arguments("/c/v.mp4", one, std::nullopt, std::nullopt, "/c/out.mp4"),
              (Names{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "/c/v.mp4", "-i", "/w/c__mic.wav",
                     "-map", "0:v:0", "-map", "1:a:0", "-c:v", "copy", "-c:a", "aac", "-b:a", "192k",
                     "-metadata:s:a:0", "title=Microphone", "-metadata:s:a:0", "handler_name=Microphone",
                     "-metadata", "description=vantle_game:", "-avoid_negative_ts", "disabled", "-shortest",
                     "-movflags", "+faststart", "/c/out.mp4"}));

    const std::vector<MuxInput> two = {{"/w/g.wav", "Game", {}}, {"/w/m.wav", "Microphone", {}}};
    // Input 0 is the video, so the sound inputs count from 1. A filter output can be used only
    // once, so `asplit` makes two copies of each levelled source: one for the mix and one for its
    // own track. The limiter stands behind the mix, where the sum of raised sources could go over
    // full scale.
    EXPECT_EQ(mux_arguments("/c/v.mp4", two, 1.5f, std::string("Rocket League"), "/c/out.mp4"),
              (Names{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", "/c/v.mp4", "-i", "/w/g.wav", "-i",
                     "/w/m.wav", "-filter_complex",
                     "[1:a]aresample=48000:async=1:first_pts=0,volume=1.50dB,asplit=2[m0][t0];"
                     "[2:a]aresample=48000:async=1:first_pts=0,volume=1.50dB,asplit=2[m1][t1];"
                     "[m0][m1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,alimiter=limit=0.97[mix]",
                     "-map", "0:v:0", "-map", "[mix]", "-map", "[t0]", "-map", "[t1]", "-c:v", "copy", "-c:a", "aac",
                     "-b:a", "192k", "-metadata:s:a:0", "title=Main", "-metadata:s:a:0", "handler_name=Main",
                     "-metadata:s:a:1", "title=Game", "-metadata:s:a:1", "handler_name=Game", "-metadata:s:a:2",
                     "title=Microphone", "-metadata:s:a:2", "handler_name=Microphone", "-metadata",
                     "description=vantle_game:Rocket League", "-avoid_negative_ts", "disabled", "-shortest",
                     "-movflags", "+faststart", "/c/out.mp4"}));

    const auto plain = mux_arguments("/c/v.mp4", two, std::nullopt, std::nullopt, "/c/out.mp4");
    // Five options and three pairs of "-i" and a path come before "-filter_complex", which puts
    // the graph at index 12. Without a gain the graph feeds only the mix, with no limiter, and the
    // separate tracks are mapped straight from the inputs.
    EXPECT_EQ(plain[12], "[1:a]aresample=48000:async=1:first_pts=0[r0];[2:a]aresample=48000:async=1:first_pts=0[r1];"
                         "[r0][r1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0[mix]");
    EXPECT_EQ(std::vector<std::string>(plain.begin() + 13, plain.begin() + 21),
              (Names{"-map", "0:v:0", "-map", "[mix]", "-map", "1:a:0", "-map", "2:a:0"}));
    // With one input fewer the graph's option moves to index 9. A gain alone is enough to need a
    // graph, even where there is nothing to mix.
    EXPECT_EQ(mux_arguments("/c/v.mp4", one, 2.0f, std::nullopt, "/c/out.mp4")[9], "-filter_complex");
    EXPECT_EQ(mux_arguments("/c/v.mp4", one, 2.0f, std::nullopt, "/c/out.mp4")[10], "[1:a]volume=2.00dB[a]");
}

TEST(SoundMuxWarning, TheReasonIsShortAndSaysWhatWentWrong) {
    const std::string long_line(130, 'x');
    // Known causes are recognised inside a longer text, whatever step or source stands in front.
    // Otherwise the first line with text in it is used, trimmed and without the "ffmpeg: " prefix.
    // The last two lengths mark the limit: 130 characters are cut to 120 plus dots, and exactly
    // 120 stay whole.
    const std::pair<std::string, std::string> cases[] = {
        {"ffmpeg not found. Install ffmpeg to record audio.", "the audio tool is missing"},
        {"Game: create WAV: Permission denied (os error 13)", "the system refused to write the file"},
        {"ffmpeg: No space left on device", "the drive is full"},
        {"\n  ffmpeg: Invalid data found when processing input  \nsecond line",
         "Invalid data found when processing input"},
        {"ffmpeg: " + long_line, std::string(120, 'x') + "..."},
        {"ffmpeg: " + std::string(120, 'y'), std::string(120, 'y')},
        {" \n ", "unknown error"},
    };
    for (const auto& [error, reason] : cases)
        EXPECT_EQ(sound_mux_warning(error),
                  "This clip was saved without sound because the audio could not be added (" + reason + ").")
            << error;
}

TEST(SoundTrackCount, TheSaveExpectsOneTrackPerSource) {
    // (audio tracks, taps wanted, desktop sound, microphone) -> tracks
    EXPECT_EQ(expected_sound_tracks(false, true, true, true), 0u);
    // Turning the taps off costs one track, but turning desktop sound off costs two: one of the
    // three is counted only when both settings are on.
    EXPECT_EQ(expected_sound_tracks(true, true, true, true), 3u);
    EXPECT_EQ(expected_sound_tracks(true, false, true, true), 2u);
    EXPECT_EQ(expected_sound_tracks(true, true, false, true), 1u);
    EXPECT_EQ(expected_sound_tracks(true, false, false, false), 0u);
}

// ---- The mux, run for real -------------------------------------------------------------

TEST_F(SoundTracks, EachSourceBecomesANamedTrackWithItsOwnSound) {
    const Video v = write_video(dir.path(), 4);
    ASSERT_FALSE(v.path.empty());
    // None of these is a whole multiple of another, so overtones of one tone do not pass for
    // another source.
    const std::vector<double> tones = {440, 660, 990};
    struct Case {
        const char* name;
        bool game, desktop, mic;
        bool levelling;
        double amplitude;
        Names tracks;
    };
    // With two or more sources a "Main" mix comes first and the sources follow in a fixed order.
    // One source stands alone under its own name.
    const Case cases[] = {
        {"all three", true, true, true, false, 8000, {"Main", "Game", "Desktop", "Microphone"}},
        {"all three, levelled", true, true, true, true, 2000, {"Main", "Game", "Desktop", "Microphone"}},
        {"no desktop track", true, false, true, false, 8000, {"Main", "Game", "Microphone"}},
        {"a screen recording without a game", false, true, true, false, 8000, {"Main", "Desktop", "Microphone"}},
        {"the microphone alone", false, false, true, false, 8000, {"Microphone"}},
        {"the microphone alone, levelled", false, false, true, true, 2000, {"Microphone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipAudio a;
        if (c.game) a.game = source(tone(440, 0, 4000, 2, c.amplitude));
        if (c.desktop) a.desktop = source(tone(660, 0, 4000, 2, c.amplitude));
        if (c.mic) a.microphone = source(tone(990, 0, 4000, 1, c.amplitude), 1);
        const fs::path out = dir.path() / "clip.mp4";
        auto r = clip_audio_mux(kFfmpeg, v.path, a, v.length_ms, v.end_ms, "clip", out, std::string("Fake Game"),
                                c.levelling);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(*r);
        EXPECT_TRUE(mux_folder_empty());

        EXPECT_EQ(mp4::mp4_audio_track_names(out), c.tracks);
        EXPECT_EQ(mp4::count_audio_tracks(out), c.tracks.size());
        EXPECT_EQ(mp4::read_mp4_game_tag(out), "Fake Game");
        const auto probe = testing::ffprobe(out);
        ASSERT_TRUE(probe);
        // One more stream than sound tracks, because the video is stream 0. In the loop below `i`
        // counts sound tracks and `i + 1` is the same track's place in the probe.
        ASSERT_EQ((*probe)["streams"].size(), c.tracks.size() + 1);
        EXPECT_EQ((*probe)["streams"][0]["codec_type"], "video");
        const double video = stream_duration(*probe, 0);
        EXPECT_NEAR(video, v.length_ms / 1000.0, 0.05);
        for (std::size_t i = 0; i < c.tracks.size(); ++i) {
            EXPECT_EQ((*probe)["streams"][i + 1]["codec_name"], "aac");
            EXPECT_EQ((*probe)["streams"][i + 1]["tags"]["handler_name"], c.tracks[i]);
            // The tolerance leaves room for the encoder's blocks: AAC works in frames of 1024
            // samples, about 21 ms at 48 kHz, so a track seldom ends exactly with the picture.
            EXPECT_NEAR(stream_duration(*probe, static_cast<int>(i + 1)), video, 0.1) << c.tracks[i];
            if (c.tracks[i] == "Main") continue;
            const double want = c.tracks[i] == "Game" ? 440 : c.tracks[i] == "Desktop" ? 660 : 990;
            const auto s = testing::decode_sound_track(out, static_cast<int>(i));
            EXPECT_EQ(dominant(s, tones), want) << c.tracks[i];
            // Levelling lifts a quiet source: a tone at 2000 has 10.7 dB of headroom
            // to -16 dBFS RMS.
            const double level = rms(s, 4800, 4800 * 30);
            if (c.levelling)
                EXPECT_GT(level, c.amplitude / std::sqrt(2.0) * 2.5) << c.tracks[i];
            else
                EXPECT_NEAR(level, c.amplitude / std::sqrt(2.0), c.amplitude * 0.1) << c.tracks[i];
        }
        if (c.tracks.size() > 1) {
            const auto mix = testing::decode_sound_track(out, 0);
            for (double hz : tones) {
                const bool present = (hz == 440 && c.game) || (hz == 660 && c.desktop) || (hz == 990 && c.mic);
                const double p = tone_power(mix, 0, mix.size(), hz);
                // The microphone takes part in each of the cases, so its tone can serve as the
                // yardstick. A ratio holds whatever gain or limiting the mix went through, which a
                // fixed power would not.
                const double ref = tone_power(mix, 0, mix.size(), 990);
                if (present)
                    EXPECT_GT(p, ref * 0.3) << hz;
                else
                    EXPECT_LT(p, ref * 0.01) << hz;
            }
        }
        // Removes the clip so that the next case cannot pass on the output of this one.
        fs::remove(out);
    }
}

TEST_F(SoundTracks, AHoleInASourceIsSilenceAndTheSoundStaysInStep) {
    const Video v = write_video(dir.path(), 4);
    ASSERT_FALSE(v.path.empty());
    ClipAudio a;
    a.game = source(tone(440, 0, 4000));
    // The microphone stops for 2 s (1.0 .. 3.0 s) and comes back.
    auto mic = tone(990, 0, 1000, 1);
    // No chunks stand for the two missing seconds; the hole exists only in the start times, which
    // jump from 900 to 3000.
    for (auto& c : tone(990, 3000, 4000, 1)) mic.push_back(std::move(c));
    a.microphone = source(std::move(mic), 1);
    const fs::path out = dir.path() / "hole.mp4";
    auto r = clip_audio_mux(kFfmpeg, v.path, a, v.length_ms, v.end_ms, "hole", out, std::nullopt, false);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(mp4::mp4_audio_track_names(out), (Names{"Main", "Game", "Microphone"}));

    const auto s = testing::decode_sound_track(out, 2);
    // The decoded track has one value per frame at 48 kHz, so seconds convert directly to
    // positions.
    auto at = [](double secs) { return static_cast<std::size_t>(secs * 48000); };
    EXPECT_GT(rms(s, at(0.1), at(0.9)), 4000);
    // The bound is low but not zero, since a lossy codec does not return exact silence.
    EXPECT_LT(rms(s, at(1.1), at(2.9)), 50);
    EXPECT_GT(rms(s, at(3.1), at(3.9)), 4000);
    // The sound comes back at 3.0 s on the picture's clock.
    std::size_t back = at(2.0);
    while (back < s.size() && std::abs(s[back]) < 2000) ++back;
    EXPECT_NEAR(back / 48000.0, 3.0, 0.03);
    // The game's track runs on through the microphone's hole.
    const auto g = testing::decode_sound_track(out, 1);
    EXPECT_GT(rms(g, at(1.1), at(2.9)), 4000);

    // Picture and sound start together.
    const auto probe = testing::ffprobe(out);
    ASSERT_TRUE(probe);
    for (std::size_t i = 1; i < (*probe)["streams"].size(); ++i)
        EXPECT_NEAR(std::stod((*probe)["streams"][i]["start_time"].get<std::string>()),
                    std::stod((*probe)["streams"][0]["start_time"].get<std::string>()), 0.03);
}

TEST_F(SoundTracks, FailuresAreTextsAndTheWorkFolderAlwaysGoes) {
    const Video v = write_video(dir.path(), 2);
    ASSERT_FALSE(v.path.empty());
    ClipAudio a;
    a.microphone = source(tone(990, 0, 2000, 1), 1);
    const fs::path out = dir.path() / "out.mp4";

    auto missing = clip_audio_mux((dir.path() / "no-ffmpeg").string(), v.path, a, v.length_ms, v.end_ms, "c", out,
                                  std::nullopt, false);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "ffmpeg not found. Install ffmpeg to record audio.");
    EXPECT_TRUE(mux_folder_empty());

    // This program ignores its arguments, prints nothing and exits with 1, so the exit status is
    // all there is to report.
    auto failed = clip_audio_mux("/bin/false", v.path, a, v.length_ms, v.end_ms, "c", out, std::nullopt, false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "ffmpeg failed (exit status: 1)");

    // Here the program does say something on its error output, and that text, trimmed, is used in
    // place of the exit status.
    const fs::path noisy = dir.path() / "noisy.sh";
    testing::write_file(noisy, "#!/bin/sh\necho '  it broke  ' >&2\nexit 3\n");
    // A newly written file is not executable, and the script has to be started as a program.
    fs::permissions(noisy, fs::perms::owner_all);
    auto said = clip_audio_mux(noisy.string(), v.path, a, v.length_ms, v.end_ms, "c", out, std::nullopt, false);
    ASSERT_FALSE(said.ok());
    EXPECT_EQ(said.error(), "ffmpeg: it broke");
    EXPECT_TRUE(mux_folder_empty());

    // No source with sound in the window: nothing to add.
    ClipAudio quiet;
    // One slot without chunks and one whose sound lies at 10 s, past the end of a clip of 2 s. The
    // check on `out` also shows that the failed runs above left no clip behind.
    quiet.game = source({});
    quiet.desktop = source(tone(660, 10'000, 10'500));
    auto none = clip_audio_mux(kFfmpeg, v.path, quiet, v.length_ms, v.end_ms, "c", out, std::nullopt, false);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(mux_folder_empty());

    // A source that cannot be written is left out (logged) while the others go on;
    // when it is the only one, its error is the mux's.
    AudioChunk lost = chunk(100, {});
    // 96 000 bytes are 24 000 stereo frames, half a second from 0.1 s on. The chunk lies inside
    // the window, so the cut really has to read it.
    lost.spill = SpillRef{std::make_shared<SpillSegment>(dir.path() / "gone.seg", 0, nullptr, 96000), 0, 96000};
    ClipAudio broken;
    broken.game = source({lost});
    auto alone = clip_audio_mux(kFfmpeg, v.path, broken, v.length_ms, v.end_ms, "c", out, std::nullopt, false);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error(), "Game: read audio from the long buffer: No such file or directory (os error 2)");
    broken.microphone = a.microphone;
    auto partial = clip_audio_mux(kFfmpeg, v.path, broken, v.length_ms, v.end_ms, "c", out, std::nullopt, false);
    ASSERT_TRUE(partial.ok()) << partial.error();
    EXPECT_TRUE(*partial);
    // With the game left out only one source remains, so there is no "Main" mix, just as if the
    // game had never been given.
    EXPECT_EQ(mp4::mp4_audio_track_names(out), Names{"Microphone"});
    EXPECT_TRUE(testing::log_has(
        "save: could not write a sound track: Game: read audio from the long buffer: No such file or directory"));
    EXPECT_TRUE(mux_folder_empty());
}

// ---- The save --------------------------------------------------------------------------

TEST_F(SoundTracks, TheSaveTakesEveryOpenSourceAndLeavesTheTracksAsTheyWere) {
    audio::AudioTracks tracks(32, true);
    {
        auto g = tracks.game.lock();
        g->format = audio::AudioFormat{1000, 1};
        // Each chunk lasts 100 ms at this rate, so they cover 0 to 100, 100 to 200 and 200 to 300.
        // The cut at 150 falls inside the second, which is kept whole with its own start time.
        for (std::int64_t t : {0, 100, 200}) g->chunks.push_back(chunk(t, ramp(1, 100)));
    }
    {
        auto m = tracks.microphone.lock();
        m->format = audio::AudioFormat{1000, 1};
        m->chunks.push_back(chunk(0, ramp(1, 100)));
        AudioChunk gone = chunk(100, {});
        // 400 bytes are 200 samples, or 200 ms here, so the unreadable chunk covers 100 to 300.
        // That is where the expected `dropped_end_ms` of 300 comes from.
        gone.spill = SpillRef{std::make_shared<SpillSegment>(dir.path() / "gone.seg", 0, nullptr, 400), 0, 400};
        m->chunks.push_back(std::move(gone));
    }
    // The desktop source never opened (no format): no slot, even with chunks.
    tracks.desktop.lock()->chunks.push_back(chunk(0, ramp(1, 10)));

    // The tracks live on the stack, so the shared pointer gets a deleter that does nothing; the
    // usual one would delete an object that was never allocated.
    auto shared = std::shared_ptr<audio::AudioTracks>(&tracks, [](audio::AudioTracks*) {});
    const ClipSound sound = take_clip_sound(shared, 150);
    ASSERT_TRUE(sound.audio);
    ASSERT_TRUE(sound.audio->game);
    EXPECT_EQ(sound.audio->game->rate, 1000u);
    ASSERT_EQ(sound.audio->game->chunks.size(), 2u);  // the chunk ending at 100 is older
    EXPECT_EQ(sound.audio->game->chunks[0].start_ms, 100);
    EXPECT_FALSE(sound.audio->desktop);
    ASSERT_TRUE(sound.audio->microphone);
    EXPECT_TRUE(sound.audio->microphone->chunks.empty());  // 0..100 is old, 100..300 unreadable
    EXPECT_EQ(sound.dropped, 1u);
    EXPECT_EQ(sound.dropped_end_ms, 300);
    EXPECT_TRUE(testing::log_has("save: 1 sound record(s) could not be read and were left out"));
    // The lost sound ends at 300, and that end is exclusive: 250 lies before it and 300 does not.
    // Without a time there is nothing to compare, and the answer is no.
    EXPECT_TRUE(clip_lost_sound(sound, 250));
    EXPECT_FALSE(clip_lost_sound(sound, 300));
    EXPECT_FALSE(clip_lost_sound(sound, std::nullopt));
    // Taking the sound copies it. Even the chunk that could not be read stays in its track.
    EXPECT_EQ(tracks.game.lock()->chunks.size(), 3u);
    EXPECT_EQ(tracks.microphone.lock()->chunks.size(), 2u);

    // The text holds the number of chunks and the start times of the first and the last. An open
    // source without chunks still shows as a slot, unlike a source that never opened.
    EXPECT_EQ(sound_sync_text(sound.audio->game), "Some((2, 100, 200))");
    EXPECT_EQ(sound_sync_text(sound.audio->microphone), "Some((0, None, None))");
    EXPECT_EQ(sound_sync_text(sound.audio->desktop), "None");
    EXPECT_FALSE(take_clip_sound(nullptr, 0).audio);
}

TEST_F(SoundTracks, ASavedClipCarriesTheSoundOfTheRunningAudio) {
    testing::SaveRig rig;
    rig.feed(4);
    auto capture = audio::start_audio_capture(platform::Clock::MonoTime{}, 32, true, true, true, std::nullopt,
                                              std::uint32_t(1), rig.sink);
    // Only the game and the microphone get a format and sound. The desktop source stays without a
    // format, so it counts as never opened and the clip has no track for it.
    for (auto [track, hz, channels] : {std::tuple{&capture->tracks()->game, 440.0, std::uint16_t(2)},
                                       std::tuple{&capture->tracks()->microphone, 990.0, std::uint16_t(1)}}) {
        auto t = track->lock();
        (void)audio::audio_track_set_format(*t, audio::AudioFormat{48000, channels}, 32);
        // Four seconds in blocks of 100 ms are 40 chunks, the last of them starting at 3900, which
        // is what the log line checked further down shows.
        for (auto& c : tone(hz, 0, 4000, channels)) audio::audio_buffer_push(*t, std::move(c));
    }
    lock_or_recover(*rig.state)->audio = capture;

    const SaveOutcome o = save_clip_from_buffer(rig.state, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(o.ok) << o.message;
    EXPECT_FALSE(o.warning);
    EXPECT_EQ(mp4::mp4_audio_track_names(o.path), (Names{"Main", "Game", "Microphone"}));
    EXPECT_EQ(dominant(testing::decode_sound_track(o.path, 1), {440, 990}), 440);
    EXPECT_EQ(dominant(testing::decode_sound_track(o.path, 2), {440, 990}), 990);
    const auto probe = testing::ffprobe(o.path);
    ASSERT_TRUE(probe);
    EXPECT_NEAR(stream_duration(*probe, 1), stream_duration(*probe, 0), 0.1);
    // Only the clip stands in its folder.
    std::vector<std::string> names;
    // Lists the whole folder, so that a video without sound or a partial clip left over from the
    // mux would show up.
    for (const auto& e : fs::directory_iterator(fs::path(o.path).parent_path()))
        names.push_back(e.path().filename().string());
    EXPECT_EQ(names, Names{fs::path(o.path).filename().string()});
    EXPECT_TRUE(mux_folder_empty());
    EXPECT_TRUE(testing::log_has("game(n,first,last)=Some((40, 0, 3900)) desktop=None mic=Some((40, 0, "
                                 "3900))"));

    // Without the encoder program the clip keeps its picture and says why it has no sound.
    lock_or_recover(*rig.state)->encoder_program = (dir.path() / "no-ffmpeg").string();
    const SaveOutcome silent =
        save_clip_from_buffer(rig.state, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(silent.ok) << silent.message;
    EXPECT_EQ(silent.warning,
              "This clip was saved without sound because the audio could not be added (the audio tool is missing).");
    EXPECT_EQ(mp4::count_audio_tracks(silent.path), 0u);
    // A readable duration shows that the clip kept without sound is still a complete MP4.
    EXPECT_TRUE(mp4::read_mp4_duration_secs(silent.path));
    EXPECT_TRUE(testing::log_has("save: audio mux failed, keeping the video without sound: ffmpeg not found."));
    // A save the user asked for tells them so.
    rig.set_status(StatusName::Capturing);
    testing::DoneBox done;
    ASSERT_TRUE(request_clip_save(rig.sink, rig.state, std::nullopt, done.callback(), false, std::nullopt, false));
    const auto warned = rig.sink->wait_for("audio-warning");
    ASSERT_TRUE(warned);
    EXPECT_EQ(*warned,
              "This clip was saved without sound because the audio could not be added (the audio tool is missing).");
    ASSERT_TRUE(rig.sink->wait_for("clip-saved"));

    // The state holds a second reference to the capture. Both have to go for the capture to end
    // here, while the rig it reports to still exists.
    lock_or_recover(*rig.state)->audio.reset();
    capture.reset();
}

// An encoder that falls behind hands out frames whose durations outrun the gaps between
// their times; the clip's picture follows the durations, and its sound must too (a
// shorter sound would also cut the end off the picture in the mux).
TEST_F(SoundTracks, TheSoundIsAsLongAsThePictureWhenFramesOutlastTheirTimes) {
    testing::SaveRig rig;
    rig.feed(4);
    {
        auto st = lock_or_recover(*rig.state);
        // Takes the frames out, changes them and pushes them back in the same order. Their times
        // stay as they were; only the durations of the last 15 grow.
        TakenFrames t = st->buffer->take_all();
        ASSERT_GT(t.frames.size(), 15u);
        for (std::size_t i = 0; i < t.frames.size(); ++i) {
            // At 30 frames a second each of the last 15 frames gains about 33 ms, so the picture
            // grows from 4 s to about 4.5 s.
            if (i + 15 >= t.frames.size()) t.frames[i].duration_ms *= 2;  // half a second in all
            st->buffer->push(std::move(t.frames[i]));
        }
    }
    auto capture = audio::start_audio_capture(platform::Clock::MonoTime{}, 32, true, true, true, std::nullopt,
                                              std::uint32_t(1), rig.sink);
    {
        auto t = capture->tracks()->game.lock();
        (void)audio::audio_track_set_format(*t, audio::AudioFormat{48000, 2}, 32);
        for (auto& c : tone(440, 0, 4000, 2)) audio::audio_buffer_push(*t, std::move(c));
    }
    lock_or_recover(*rig.state)->audio = capture;

    const SaveOutcome o = save_clip_from_buffer(rig.state, std::nullopt, true, std::nullopt);
    ASSERT_TRUE(o.ok) << o.message;
    const auto probe = testing::ffprobe(o.path);
    ASSERT_TRUE(probe);
    // More than 4.4 s shows that the picture does follow the durations. The source delivered only
    // 4 s of tone, so the sound track can match it only if the window is that long and the rest is
    // filled with silence.
    EXPECT_GT(stream_duration(*probe, 0), 4.4);
    EXPECT_NEAR(stream_duration(*probe, 1), stream_duration(*probe, 0), 0.1);

    lock_or_recover(*rig.state)->audio.reset();
    capture.reset();
}

}  // namespace
}  // namespace vantle
