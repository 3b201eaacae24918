/*
 * Turns the sound captured for a clip into audio tracks beside its finished video. The sound is
 * first copied out of the live tracks, each under its own lock, and spilled chunks that cannot be
 * read are left out; from then on only that copy is used. Each source is laid out on the clip's
 * time window as a WAV file in a work folder, with silence in the gaps, and measured for loudness.
 * One gain is then derived from those levels, and an encoder process joins the WAV files to the
 * untouched video stream. Waiting for late sound is a separate step that has to come before the
 * copy, as the copy holds just what has arrived.
 */
#include "pipeline/audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <system_error>

#include "core/clock.h"
#include "mp4/writer.h"
#include "buffer/spill.h"
#include "buffer/spill_readable.h"
#include "core/child_job.h"
#include "core/folders.h"
#include "core/log.h"
#include "pipeline/passing_files.h"
#include "pipeline/writer.h"
#include "platform/audio.h"
#include "platform/user_texts.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/saturating.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// Samples from the window's start to a moment `ms` later: ms * r * ch / 1000, rounded
// down to whole frames.
std::uint64_t samples_for_ms(std::uint64_t ms, std::uint64_t r, std::uint64_t ch) {
    // The products saturate instead of wrapping, so an absurd time becomes a huge position.
    // Dropping the remainder keeps the channels aligned: 5 ms of 44100 Hz stereo is 441 samples,
    // cut to 440 so that the next sample is again a first channel. `ch` must not be 0.
    const std::uint64_t s = sat_mul(sat_mul(ms, r), ch) / 1000;
    return s - s % ch;
}

// Subtracting as unsigned avoids signed overflow and is right for negative times too: 5 and -3
// give 8.
std::uint64_t i64_gap(std::int64_t later, std::int64_t earlier) {
    // later >= earlier; the difference of two i64 always fits u64.
    return static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier);
}

// The WAV file being written: a 1 MiB buffer over the descriptor.
class WavOut {
public:
    // Takes ownership of the descriptor.
    explicit WavOut(int fd) : fd_(fd), buf_(std::size_t(1) << 20) {}
    // Closes without writing what is still buffered, which suits an abandoned file; a complete one
    // has to go through `flush`.
    ~WavOut() {
        if (fd_ >= 0) ::close(fd_);
    }
    WavOut(const WavOut&) = delete;
    WavOut& operator=(const WavOut&) = delete;

    Status bytes(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            // A full buffer is written only once more bytes arrive, so the tail of the data stays
            // in memory until `flush`.
            if (used_ == buf_.size()) VANTLE_TRY(drain());
            const std::size_t take = std::min(n, buf_.size() - used_);
            std::memcpy(buf_.data() + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
        return Ok();
    }
    Status samples(const std::int16_t* s, std::size_t n) {
        // WAV samples are little-endian, so on such a machine the memory is already in file order;
        // elsewhere each value is split into its low byte, then its high byte.
        if constexpr (std::endian::native == std::endian::little)
            return bytes(reinterpret_cast<const std::uint8_t*>(s), n * 2);
        for (std::size_t i = 0; i < n; ++i) {
            const auto v = static_cast<std::uint16_t>(s[i]);
            const std::uint8_t le[2] = {static_cast<std::uint8_t>(v & 0xff), static_cast<std::uint8_t>(v >> 8)};
            VANTLE_TRY(bytes(le, 2));
        }
        return Ok();
    }
    // Silence, in pieces of at most 8192 bytes.
    Status zeros(std::uint64_t count) {
        static const std::uint8_t kZero[8192] = {};
        // `count` is in samples of two bytes each, not in frames or bytes.
        std::uint64_t left = count * 2;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof kZero));
            VANTLE_TRY(bytes(kZero, n));
            left -= n;
        }
        return Ok();
    }
    // Ends the object's use: it writes the rest and closes the file, so that an error reported by
    // the close also reaches the caller. If the write fails, the descriptor stays set and the
    // destructor closes it.
    Status flush() {
        if (auto s = drain(); !s.ok()) return Err("flush WAV: " + s.error());
        const int fd = fd_;
        // Cleared before the close so that the destructor cannot close the same number again,
        // which might by then belong to another file.
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return Err("flush WAV: " + errno_text(errno));
        return Ok();
    }

private:
    Status drain() {
        if (const auto w = write_all(fd_, buf_.data(), used_); !w.ok())
            return Err(errno_text(w.error != 0 ? w.error : EIO));
        used_ = 0;
        return Ok();
    }

    int fd_;
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
};

void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v & 0xff);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The 44-byte header: the source's own rate and channel count, `samples` values.
std::array<std::uint8_t, 44> wav_header(std::uint32_t rate, std::uint16_t channels, std::uint64_t samples) {
    std::array<std::uint8_t, 44> h{};
    const std::uint64_t data = samples * 2;
    // The RIFF size counts 36 header bytes on top of the data and can pass 32 bits when the data
    // alone does not: 4294967292 data bytes plus 36 is capped at 4294967295. `write_wav_track`
    // keeps the data size itself within range.
    const std::uint64_t riff = std::min<std::uint64_t>(36 + data, 0xffffffffu);
    std::memcpy(&h[0], "RIFF", 4);
    put_u32(&h[4], static_cast<std::uint32_t>(riff));
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], channels);
    put_u32(&h[24], rate);
    // Bytes per second, computed in 64 bits first: 48000 Hz stereo gives 192000.
    put_u32(&h[28], static_cast<std::uint32_t>(std::uint64_t(channels) * rate * 2));
    put_u16(&h[32], static_cast<std::uint16_t>(channels * 2));
    put_u16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put_u32(&h[40], static_cast<std::uint32_t>(data));
    return h;
}

// Copies an open source's chunks that end after the cut-off, a slice at a time under
// the track's lock.
std::optional<ClipAudioSource> copy_source(audio::LockedTrack& track, std::int64_t cutoff_ms) {
    // A source without a format yields none, while an open one that has no chunks yet yields a
    // source with an empty list. `sound_sync_text` reports the two differently.
    audio::TrackCopy copy = audio::copy_track(track, cutoff_ms);
    if (!copy.format) return std::nullopt;
    ClipAudioSource src;
    src.rate = copy.format->rate;
    src.channels = copy.format->channels;
    src.chunks = std::move(copy.chunks);
    return src;
}

// Leaves out the chunks whose spilled bytes cannot be read; counts them and keeps the
// latest end among them.
void drop_unreadable(std::optional<ClipAudioSource>& src, ClipSound& out) {
    if (!src) return;
    const std::uint64_t per_ms =
        audio::samples_per_ms(audio::AudioFormat{src->rate, src->channels});
    SpillFileSizes sizes;
    auto& chunks = src->chunks;
    // The predicate has side effects, which works because `remove_if` calls it exactly once per
    // chunk. Chunks held in memory have no spill and are kept without a check.
    const auto keep_end = std::remove_if(chunks.begin(), chunks.end(), [&](const audio::AudioChunk& c) {
        if (!c.spill || spill_readable(*c.spill, sizes)) return false;
        ++out.dropped;
        const std::int64_t end = audio::audio_chunk_end_ms(c, per_ms);
        if (!out.dropped_end_ms || end > *out.dropped_end_ms) out.dropped_end_ms = end;
        return true;
    });
    chunks.erase(keep_end, chunks.end());
}

// Points into the `ClipAudio` being muxed, so it must not outlive it.
struct Source {
    const std::optional<ClipAudioSource>* audio;
    const char* title;
    const char* file_suffix;
};

}  // namespace

// Desktop sound counts twice when taps are wanted, so taps, desktop and microphone together give
// 3, and the same without taps gives 2.
std::uint32_t expected_sound_tracks(bool has_audio_tracks, bool taps_wanted, bool desktop_audio_enabled,
                                    bool microphone_enabled) {
    if (!has_audio_tracks) return 0;
    std::uint32_t n = 0;
    if (desktop_audio_enabled) n += taps_wanted ? 2 : 1;
    if (microphone_enabled) n += 1;
    return n;
}

// Polls until the last chunk of each open track ends at or after `end_ms`. A track whose end has
// not moved for `kStill` no longer holds up the wait, and `kPatience` bounds the whole. The caller
// is not told which of these ended it, so the sound may still be short.
void wait_for_clip_sound(audio::AudioTracks& tracks, std::int64_t end_ms, const platform::Clock& clock) {
    // A tap hands nothing on while it holds its blocks for late sound.
    constexpr auto kStill = platform::kTapMostLate + std::chrono::milliseconds(250);
    constexpr auto kPatience = kStill + std::chrono::milliseconds(250);
    constexpr auto kStep = std::chrono::milliseconds(5);
    struct Watch {
        audio::LockedTrack* track;
        // Empty at first, so the first look at a track starts its stillness timer instead of
        // comparing with a made-up end.
        std::optional<std::int64_t> newest{};
        platform::Clock::MonoTime since{};
    };
    std::array<Watch, 3> watches{Watch{&tracks.game}, Watch{&tracks.desktop}, Watch{&tracks.microphone}};
    const auto began = clock.now();
    for (;;) {
        const auto now = clock.now();
        bool behind = false;
        for (Watch& w : watches) {
            std::int64_t newest = 0;
            {
                // Held just for this inner block; the sleep below happens with no track locked, so
                // the capture side can go on adding chunks.
                auto t = w.track->lock();
                // A source that is not open, or never delivered, has nothing on its way.
                if (!t->format || t->chunks.empty()) continue;
                newest = audio::audio_chunk_end_ms(t->chunks.back(), audio::samples_per_ms(t->format));
            }
            if (newest >= end_ms) continue;
            // Any movement restarts the timer, even for a track that was already given up as
            // still.
            if (w.newest != newest) {
                w.newest = newest;
                w.since = now;
            } else if (now - w.since >= kStill) {
                continue;
            }
            behind = true;
        }
        if (!behind || now - began >= kPatience) return;
        clock.sleep_for(kStep);
    }
}

// Without tracks nothing is copied or counted. Otherwise the result owns its copy, and the live
// tracks may move on while the clip is written.
ClipSound take_clip_sound(const std::shared_ptr<audio::AudioTracks>& tracks, std::int64_t cutoff_ms) {
    ClipSound out;
    if (!tracks) return out;
    auto audio = std::make_shared<ClipAudio>();
    // One track's lock at a time, a slice at a time; the copies are read without any
    // lock afterwards.
    audio->game = copy_source(tracks->game, cutoff_ms);
    audio->desktop = copy_source(tracks->desktop, cutoff_ms);
    audio->microphone = copy_source(tracks->microphone, cutoff_ms);
    drop_unreadable(audio->game, out);
    drop_unreadable(audio->desktop, out);
    drop_unreadable(audio->microphone, out);
    if (out.dropped > 0)
        write_log_line(fmt::format("save: {} sound record(s) could not be read and were left out", out.dropped));
    out.audio = std::move(audio);
    return out;
}

// The latest end is enough to decide: if it is not past the clip's first moment, no dropped chunk
// is. With a first moment of 5000, a dropped end of 5000 lost nothing, while 5020 did.
bool clip_lost_sound(const ClipSound& sound, std::optional<std::int64_t> first_source_ms) {
    return first_source_ms && sound.dropped > 0 && sound.dropped_end_ms && *sound.dropped_end_ms > *first_source_ms;
}

// Gives the chunk count and the first and last start times: three chunks starting at 100, 120 and
// 140 read "Some((3, 100, 140))".
std::string sound_sync_text(const std::optional<ClipAudioSource>& source) {
    if (!source) return "None";
    if (source->chunks.empty()) return "Some((0, None, None))";
    return fmt::format("Some(({}, {}, {}))", source->chunks.size(), source->chunks.front().start_ms,
                       source->chunks.back().start_ms);
}

// Full scale 1.0 gives 0 dB and 0.5 about -6. The early return keeps the logarithm away from 0, so
// digital silence reads -120.
float dbfs(double x) {
    if (x <= 0.000000001) return -120.0f;
    return static_cast<float>(20.0 * std::log10(x));
}

// Writes exactly `total` samples, padding with silence where no chunk covers the window. No value
// means that nothing falls into the window, and then no file is created; an error after the file
// was opened leaves a partial one, which the caller removes with its folder.
Result<std::optional<TrackLevels>> write_wav_track(std::span<const audio::AudioChunk> chunks, std::uint32_t rate,
                                                   std::uint16_t channels, std::uint64_t length_ms,
                                                   std::optional<std::uint64_t> end_ms, const fs::path& wav) {
    if (chunks.empty() || length_ms == 0) return std::optional<TrackLevels>();
    // A channel count of 0 counts as 1, so the remainders taken below never divide by 0.
    const std::uint64_t ch = channels < 2 ? 1 : channels;
    const std::uint64_t r = rate < 2 ? 1 : rate;
    const std::uint64_t planned = sat_mul(sat_mul(length_ms, r), ch) / 1000;
    const std::uint64_t total = planned - planned % ch;  // N

    // The window [S, E] on the capture clock.
    constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A given end is capped so that the cast cannot turn negative. Without one the window ends
    // where the last chunk starts, so the chunks are expected in time order.
    const std::int64_t E = end_ms ? static_cast<std::int64_t>(std::min(*end_ms, kI64Max)) : chunks.back().start_ms;
    // The sign is tested first because a negative end cast to unsigned would look huge. An end of
    // 5000 with a length of 2000 starts at 3000; an end of 1500 starts at 0, and the missing 500
    // ms become silence at the end of the file.
    const std::int64_t S =
        (E < 0 || static_cast<std::uint64_t>(E) < length_ms) ? 0 : E - static_cast<std::int64_t>(length_ms);

    // Where the window starts inside a chunk that began before it.
    auto offset_in = [&](const audio::AudioChunk& c) { return samples_for_ms(i64_gap(S, c.start_ms), r, ch); };
    // A chunk that began before the window is used only when `opened_in_ring` is set and it
    // reaches past the window's start. `offset_in` needs a start no later than S, so callers test
    // that first.
    auto usable_early = [&](const audio::AudioChunk& c) {
        return c.opened_in_ring != 0 && offset_in(c) < c.sample_count();
    };

    // The search runs before the file is opened, so a track with nothing in the window leaves no
    // file behind. Chunks after the end are skipped rather than ending the search.
    std::size_t first = chunks.size();
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        if (c.start_ms > E) continue;
        if (c.start_ms >= S || usable_early(c)) {
            first = i;
            break;
        }
    }
    if (first == chunks.size()) return std::optional<TrackLevels>();
    // At two bytes each, 2^31 samples would overflow the header's 32-bit data size. For 48000 Hz
    // stereo the limit is reached after about 6 hours 12 minutes.
    if (total >= (std::uint64_t(1) << 31)) return Err("audio track over 4 GB, too long for a WAV");

    // A new file of our own: never one that is already there, nor through a link.
    const int fd = ::open(wav.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(os_write_error("create WAV", errno).message);
    WavOut out(fd);
    // The header goes out first with the final size, so the loop and the closing silence must add
    // up to exactly `total` samples.
    const auto header = wav_header(rate, channels, total);
    VANTLE_TRY(out.bytes(header.data(), header.size()));

    std::uint64_t written = 0;  // W: may pass N, as chunks keep their own length
    bool placed = false;        // a chunk was placed before
    std::uint64_t peak = 0;
    std::uint64_t sum_squares = 0;
    SpillReadCache cache;
    Bytes spilled;
    std::vector<std::int16_t> from_disk;

    for (std::size_t i = first; i < chunks.size(); ++i) {
        const auto& c = chunks[i];
        if (c.start_ms > E) continue;
        // Exactly one of the two is non-zero at most. At 48000 Hz stereo with S at 3000, a chunk
        // from 2990 skips 960 samples and goes to position 0, and one from 3020 goes to position
        // 1920.
        std::uint64_t skip = 0;  // samples of the chunk before the window
        std::uint64_t place = 0;  // P
        if (c.start_ms < S) {
            if (!usable_early(c)) continue;
            skip = offset_in(c);
        } else {
            place = samples_for_ms(i64_gap(c.start_ms, S), r, ch);
        }
        // Chunk times are whole milliseconds of when each block's first frame was
        // captured, rounded down: blocks that follow each other without a gap can
        // seem up to a millisecond apart. Less than that after a chunk is no gap
        // (silence there would be a click between two blocks of one stream).
        if (placed && place > written && sat_mul(place - written, 1000) < sat_mul(r, ch)) place = written;
        // Set after the gap test, so the first chunk keeps even a tiny lead of silence. For later
        // ones at 48000 Hz stereo, a gap of 94 samples is closed and one of 96 is filled.
        placed = true;
        if (written < place && written < total) VANTLE_TRY(out.zeros(std::min(place, total) - written));
        // A chunk that overlaps what is already there is not cut but moved behind it: with 1920
        // samples written and a place of 1900, it starts at 1920.
        const std::uint64_t position = std::max(written, place);
        const std::uint64_t remaining = c.sample_count() - skip;
        // Zero once the window is full, which also spares reading a spilled chunk from disk for
        // nothing.
        const std::uint64_t take = position < total ? std::min(remaining, total - position) : 0;
        if (take > 0) {
            const std::int16_t* s = nullptr;
            if (c.spill) {
                if (auto st = spill_read_range(cache, *c.spill, spilled); !st.ok())
                    return Err("read audio from the long buffer: " + st.error());
                // Spilled samples are stored low byte first and rebuilt by value, so this works on
                // either byte order.
                from_disk.resize(spilled.size() / 2);
                for (std::size_t k = 0; k < from_disk.size(); ++k)
                    from_disk[k] = static_cast<std::int16_t>(
                        static_cast<std::uint16_t>(spilled[2 * k] | (std::uint16_t(spilled[2 * k + 1]) << 8)));
                s = from_disk.data();
            } else {
                s = c.samples.data();
            }
            s += skip;
            VANTLE_TRY(out.samples(s, static_cast<std::size_t>(take)));
            for (std::uint64_t k = 0; k < take; ++k) {
                // Widened before negating, since -32768 has no positive counterpart in 16 bits.
                const std::int64_t v = s[k];
                const std::uint64_t mag = static_cast<std::uint64_t>(v < 0 ? -v : v);
                peak = std::max(peak, mag);
                // Cannot overflow: a square is at most 2^30 and there are fewer than 2^31 samples,
                // so the sum stays under 2^61.
                sum_squares += mag * mag;
            }
        }
        // Counts the chunk's full remainder even when only part was written, so that `written`
        // passes `total` and later chunks take nothing.
        written = position + remaining;
    }
    if (written < total) VANTLE_TRY(out.zeros(total - written));
    VANTLE_TRY(out.flush());

    TrackLevels levels;
    // A window shorter than one frame has no samples and must not divide by 0. The RMS is taken
    // over the whole window, so padded silence lowers it.
    if (total > 0) {
        levels.peak_db = dbfs(static_cast<double>(peak) / 32768.0);
        levels.rms_db = dbfs(std::sqrt(static_cast<double>(sum_squares) / (32768.0 * 32768.0) /
                                       static_cast<double>(total)));
    }
    return std::optional<TrackLevels>(levels);
}

// One gain serves all inputs, so their balance is kept. Each loud enough track allows a rise to
// -16 dB RMS or a -1.5 dB peak, whichever comes first, and the smallest wins: peak -20 with RMS
// -30 allows 14, peak -6 with RMS -22 allows 4.5, so the gain is 4.5.
std::optional<float> levelling_gain(std::span<const MuxInput> inputs) {
    std::optional<float> gain;
    for (const auto& in : inputs) {
        // Near-silent tracks have no say in the gain; the negated test also skips a peak that is
        // not a number.
        if (!(in.levels.peak_db > -50.0f)) continue;
        const float headroom = std::min(-16.0f - in.levels.rms_db, -1.5f - in.levels.peak_db);
        if (!gain || headroom < *gain) gain = headroom;
    }
    if (!gain) return std::nullopt;
    // A track already above its target gives a negative headroom, which becomes 0 and then no
    // gain: sound is raised here, never lowered.
    const float g = std::clamp(*gain, 0.0f, 30.0f);
    if (!(g > 0.05f)) return std::nullopt;
    return g;
}

// Input 0 is the video, so WAV number k counted from 0 is input k + 1. One WAV becomes the single
// sound track; several give a mix first and then each source on its own.
std::vector<std::string> mux_arguments(const fs::path& video, std::span<const MuxInput> inputs,
                                       std::optional<float> gain, const std::optional<std::string>& game,
                                       const fs::path& output) {
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", video.string()};
    for (const auto& in : inputs) {
        a.push_back("-i");
        a.push_back(in.wav.string());
    }
    const std::size_t n = inputs.size();
    std::vector<std::string> titles;
    if (n == 1) {
        if (gain) {
            a.insert(a.end(), {"-filter_complex", fmt::format("[1:a]volume={:.2f}dB[a]", *gain), "-map", "0:v:0",
                               "-map", "[a]"});
        } else {
            a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0"});
        }
        titles.push_back(inputs[0].title);
    } else if (n >= 2) {
        std::string graph;
        if (gain) {
            const std::string volume = fmt::format(",volume={:.2f}dB", *gain);
            // A filter output can be consumed only once, so each levelled input is split in two:
            // `m` feeds the mix and `t` becomes its own track.
            for (std::size_t k = 0; k < n; ++k)
                graph += fmt::format("[{0}:a]aresample=48000:async=1:first_pts=0{1},asplit=2[m{2}][t{2}];", k + 1,
                                     volume, k);
            for (std::size_t k = 0; k < n; ++k) graph += fmt::format("[m{}]", k);
            graph += fmt::format("amix=inputs={}:duration=longest:dropout_transition=0:normalize=0", n);
            // With `normalize=0` the tracks are summed at full strength, so raised tracks could
            // exceed full scale together; the limiter holds the mix below it.
            graph += ",alimiter=limit=0.97[mix]";
        } else {
            for (std::size_t k = 0; k < n; ++k)
                graph += fmt::format("[{}:a]aresample=48000:async=1:first_pts=0[r{}];", k + 1, k);
            for (std::size_t k = 0; k < n; ++k) graph += fmt::format("[r{}]", k);
            graph += fmt::format("amix=inputs={}:duration=longest:dropout_transition=0:normalize=0[mix]", n);
        }
        a.insert(a.end(), {"-filter_complex", graph, "-map", "0:v:0", "-map", "[mix]"});
        for (std::size_t k = 0; k < n; ++k) {
            a.push_back("-map");
            // Without a gain the separate tracks come straight from the inputs, since the graph
            // then yields just the mix.
            a.push_back(gain ? fmt::format("[t{}]", k) : fmt::format("{}:a:0", k + 1));
        }
        // The titles must follow the order of the `-map` options, because the metadata below
        // addresses sound tracks by output index: two sources give 0 for the mix, then 1 and 2.
        titles.push_back("Main");
        for (const auto& in : inputs) titles.push_back(in.title);
    }
    a.insert(a.end(), {"-c:v", "copy", "-c:a", "aac", "-b:a", "192k"});
    for (std::size_t i = 0; i < titles.size(); ++i) {
        a.push_back(fmt::format("-metadata:s:a:{}", i));
        a.push_back("title=" + titles[i]);
        a.push_back(fmt::format("-metadata:s:a:{}", i));
        // The handler name carries the title as well, because `audio_track_names` reads the labels
        // from there.
        a.push_back("handler_name=" + titles[i]);
    }
    // This is the tag `movie_game_tag` reads back; a clip without a game gets an empty one, which
    // reads as none. With `-shortest` the output ends with its shortest stream.
    a.insert(a.end(), {"-metadata", "description=vantle_game:" + game.value_or(""), "-avoid_negative_ts",
                       "disabled", "-shortest", "-movflags", "+faststart", output.string()});
    return a;
}

namespace {

// An absolute path begins with a slash, so the encoder cannot take it for an option. If it cannot
// be formed, the path is used as given.
fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

// A failed removal is ignored: a leftover folder must not turn a finished clip into an error.
void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

// True means the encoder succeeded in writing `output`; false means no source had sound in the
// window, and the encoder was not run. One failing track is only logged as long as another can be
// used.
Result<bool> clip_audio_mux(const std::string& encoder_path, const fs::path& video, const ClipAudio& audio,
                            std::uint64_t length_ms, std::optional<std::uint64_t> end_ms, const std::string& stem,
                            const fs::path& output, const std::optional<std::string>& game, bool levelling) {
    // File names inside the job folder only need to be recognisable: a very long clip
    // name is cut so that they stay within the system's name limit.
    const std::string short_stem(text::cut_at_boundary(stem, 120));
    auto folder = make_work_folder(short_stem, "mux");
    if (!folder.ok()) return Err("mux temp dir: " + folder.error());
    const PassingFiles passing_job({*folder});

    const Source sources[] = {{&audio.game, "Game", "__game.wav"},
                              {&audio.desktop, "Desktop", "__desktop.wav"},
                              {&audio.microphone, "Microphone", "__mic.wav"}};
    std::vector<MuxInput> inputs;
    std::vector<std::string> warnings;
    for (const auto& s : sources) {
        if (!*s.audio) continue;
        const ClipAudioSource& src = **s.audio;
        const fs::path wav = *folder / (short_stem + s.file_suffix);
        auto w = write_wav_track(src.chunks, src.rate, src.channels, length_ms, end_ms, wav);
        if (!w.ok()) {
            warnings.push_back(fmt::format("{}: {}", s.title, w.error()));
        } else if (*w) {
            inputs.push_back(MuxInput{absolute_or_same(wav), s.title, **w});
        }
    }
    for (const auto& w : warnings) write_log_line("save: could not write a sound track: " + w);
    if (inputs.empty()) {
        remove_folder(*folder);
        // With no track left, the first failure becomes the result, so that a write error is not
        // mistaken for a clip without sound.
        if (!warnings.empty()) return Err(warnings.front());
        return false;
    }

    // Needs the levels of every written track, so it comes after the loop.
    const std::optional<float> gain = levelling ? levelling_gain(inputs) : std::nullopt;
    ChildCommand cmd{fs::path(encoder_path)};
    cmd.args(mux_arguments(absolute_or_same(video), inputs, gain, game, absolute_or_same(output)));
    clean_child_env(cmd);
    auto ran = cmd.guarded().output();
    // Removed as soon as the encoder has ended and before its result is looked at, so that success
    // and failure both clean up.
    remove_folder(*folder);
    if (!ran.ok()) {
        // The program is looked for only after the run failed, to give a clearer reason.
        // `sound_mux_warning` searches for "ffmpeg not found", so that wording must stay in step.
        if (!program_file_exists(encoder_path)) return Err("ffmpeg not found. Install ffmpeg to record audio.");
        return Err(ran.error());
    }
    VANTLE_TRY(encoder_run_status(ran->status, ran->err));
    return true;
}

std::string sound_mux_warning(const std::string& error) {
    std::string reason;
    switch (classify_disk_error_text(error)) {
        case DiskErrorKind::Refused:
            reason = platform::system_text("Windows refused to write the file");
            break;
        case DiskErrorKind::Full:
            reason = "the drive is full";
            break;
        case DiskErrorKind::Other:
        case DiskErrorKind::Unreadable:
            if (error.find("ffmpeg not found") != std::string::npos) {
                reason = "the audio tool is missing";
                break;
            }
            // Stays when the error has no line with text. Otherwise the first such line is used,
            // without its prefix: "ffmpeg: bad input" followed by more lines gives "bad input".
            reason = "unknown error";
            for (std::string_view line : text::split(error, '\n')) {
                line = text::trim(line);
                if (line.empty()) continue;
                if (line.substr(0, 8) == "ffmpeg: ") line.remove_prefix(8);
                reason = std::string(text::take_chars(line, 120));
                // The cut is by characters, and the dots appear only when something was left off:
                // 120 characters stay as they are, 121 lose the last one.
                if (text::char_count(line) > 120) reason += "...";
                break;
            }
            break;
    }
    return fmt::format("This clip was saved without sound because the audio could not be added ({}).", reason);
}

}  // namespace vantle
