// The sound tracks of a recording (game, desktop, microphone) and the replay buffer each
// of them keeps: blocks of raw samples, trimmed to a keep length, and written out to the
// long buffer's spill files while the long buffer or a session recording is on.
//
// Every operation on one track runs with that track's lock held by the caller.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <compare>
#include <cstddef>
#include <iterator>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "encoder/video_encoder.h"

namespace vantle {
// The spill files of one stream (segment files, and the journal during a session
// recording); defined with the spill files.
class SessionJournal;
// The running session recording's identity (core/recording_session.h).
struct SessionIdentity;
}  // namespace vantle

namespace vantle::audio {

// Track indexes, as the session journal names the sources.
inline constexpr std::uint8_t GAME_TRACK = 1;
inline constexpr std::uint8_t DESKTOP_TRACK = 2;
inline constexpr std::uint8_t MICROPHONE_TRACK = 3;
inline constexpr std::uint8_t NO_TRACK = 255;

// Source bits (the live mask, the supervisor's reopen requests).
inline constexpr std::uint8_t SOURCE_MICROPHONE = 1;
inline constexpr std::uint8_t SOURCE_DESKTOP = 2;
inline constexpr std::uint8_t SOURCE_GAME = 4;

// A source's sample format: signed 16-bit samples, interleaved by channel.
struct AudioFormat {
    std::uint32_t rate = 0;  // Hz
    std::uint16_t channels = 0;
    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// max(rate * channels / 1000, 1); 1 without a format.
std::uint64_t samples_per_ms(const std::optional<AudioFormat>& format);

// One block of audio of one track.
struct AudioChunk {
    // Interleaved samples in memory; empty once they were written to a spill file.
    std::vector<std::int16_t> samples;
    // The first sample frame's time on the recording clock.
    std::int64_t start_ms = 0;
    // Where the samples lie once they were spilled (two bytes per sample).
    std::optional<SpillRef> spill;
    // 1 on a chunk the track opened itself while spilling (it may have grown by merging
    // up to a second); otherwise what the source delivered (0).
    std::uint8_t opened_in_ring = 0;

    std::uint64_t sample_count() const { return spill ? spill->length / 2 : samples.size(); }
};

// A double-ended queue of chunks, oldest first. A ring over storage that only grows, so
// a track that keeps pushing and trimming allocates nothing for the queue itself.
class ChunkQueue {
    template <bool Const>
    class Iter {
        using Queue = std::conditional_t<Const, const ChunkQueue, ChunkQueue>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using iterator_concept = std::random_access_iterator_tag;
        using value_type = AudioChunk;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const AudioChunk*, AudioChunk*>;
        using reference = std::conditional_t<Const, const AudioChunk&, AudioChunk&>;

        Iter() = default;
        Iter(Queue* q, std::size_t i) : q_(q), i_(i) {}
        // A mutable iterator converts to a const one.
        template <bool C = Const, class = std::enable_if_t<C>>
        Iter(const Iter<false>& o) : q_(o.q_), i_(o.i_) {}

        reference operator*() const { return (*q_)[i_]; }
        pointer operator->() const { return &(*q_)[i_]; }
        reference operator[](difference_type n) const { return (*q_)[i_ + n]; }
        Iter& operator++() { return ++i_, *this; }
        Iter operator++(int) { return Iter(q_, i_++); }
        Iter& operator--() { return --i_, *this; }
        Iter operator--(int) { return Iter(q_, i_--); }
        Iter& operator+=(difference_type n) { return i_ += n, *this; }
        Iter& operator-=(difference_type n) { return i_ -= n, *this; }
        friend Iter operator+(Iter a, difference_type n) { return a += n; }
        friend Iter operator+(difference_type n, Iter a) { return a += n; }
        friend Iter operator-(Iter a, difference_type n) { return a -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) {
            return difference_type(a.i_) - difference_type(b.i_);
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

    private:
        template <bool>
        friend class Iter;
        Queue* q_ = nullptr;
        std::size_t i_ = 0;
    };

public:
    using value_type = AudioChunk;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Every chunk gets a number as it is pushed, one more than the chunk before it; this
    // is the front chunk's (of the next chunk pushed, while the queue is empty). Numbers
    // are never given again, so a chunk dropped from the front is known to be gone.
    std::uint64_t first_number() const { return dropped_; }
    AudioChunk& operator[](std::size_t i) { return slots_[(head_ + i) % slots_.size()]; }
    const AudioChunk& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
    AudioChunk& front() { return (*this)[0]; }
    const AudioChunk& front() const { return (*this)[0]; }
    AudioChunk& back() { return (*this)[count_ - 1]; }
    const AudioChunk& back() const { return (*this)[count_ - 1]; }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, count_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, count_); }

    void push_back(AudioChunk chunk);
    // Drops the oldest chunk (samples still in it are freed now).
    void pop_front();
    // Drops every chunk; the ring keeps its room.
    void clear();

private:
    std::vector<AudioChunk> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint64_t dropped_ = 0;  // chunks dropped from the front since the queue was made
};

// The chunk's length in whole milliseconds; `per_ms` 0 counts as 1.
std::uint64_t audio_chunk_duration_ms(const AudioChunk& chunk, std::uint64_t per_ms);
// start_ms + duration.
std::int64_t audio_chunk_end_ms(const AudioChunk& chunk, std::uint64_t per_ms);

// The sample storage of blocks a track no longer needs (trimmed off the ring, or merged
// into a chunk while spilling), emptied with its room kept, for the sources' next
// blocks: a track whose ring is full hands back as much storage as it takes in, so that
// converting and storing a block allocates nothing. Holds a few at most; storage beyond
// that is freed.
class SpareSamples {
public:
    static constexpr std::size_t CAPACITY = 8;

    // Keeps `samples`' room (when it has any and there is a free place).
    void keep(std::vector<std::int16_t> samples);
    // The storage kept last (empty, with its room), else a vector without any.
    std::vector<std::int16_t> take();
    std::size_t size() const { return count_; }

private:
    std::array<std::vector<std::int16_t>, CAPACITY> kept_;
    std::size_t count_ = 0;
};

// The long-buffer state of one track.
struct TrackSpill {
    TrackSpill(std::filesystem::path clip_folder, std::uint32_t keep);
    // The spill writer finishes the files off this thread.
    ~TrackSpill();
    TrackSpill(TrackSpill&&) = default;
    TrackSpill& operator=(TrackSpill&&) = delete;

    // The clip folder under which the spill files live.
    std::filesystem::path folder;
    // Opened on the first spill; dropped whenever the folder or the session changes so
    // that the next spill opens the right files.
    std::shared_ptr<SessionJournal> writer;
    // Seconds kept in memory should spilling fail (buffer seconds + 2).
    std::uint32_t keep_seconds = 0;
    // The newest chunk is not on disk yet (it may still grow).
    bool dirty = false;
    // The room of the chunk written out last (a second of sound), for the next chunk
    // the track opens.
    std::vector<std::int16_t> spilled_room;
};

// The session recording a track writes into, and the track's index in its journal.
struct TrackSession {
    std::shared_ptr<SessionIdentity> identity;  // never null
    std::uint8_t index = NO_TRACK;
};

// One source's replay buffer of audio.
struct AudioTrack {
    ChunkQueue chunks;  // oldest first
    std::optional<TrackSpill> spill;
    // The last spill failure, for the user; cleared when a new spill folder is set.
    std::optional<std::string> note;
    std::optional<TrackSession> session;
    // Samples held, in memory and on disk together (all channels counted).
    std::uint64_t held_samples = 0;
    // Most samples held; 0 means no limit.
    std::uint64_t limit_samples = 0;
    // Set by the source when it opens; a track without one yields nothing to a save.
    std::optional<AudioFormat> format;
    // Storage of dropped and merged blocks, for the sources' next blocks.
    SpareSamples spare;

    // The journal index: the session's, else NO_TRACK.
    std::uint8_t session_index() const { return session ? session->index : NO_TRACK; }
};
using AudioReplayBuffer = AudioTrack;

// A track behind its own lock.
class LockedTrack {
public:
    class Guard {
    public:
        Guard(std::unique_lock<std::mutex> lk, AudioTrack* t) : lk_(std::move(lk)), t_(t) {}
        AudioTrack* operator->() const { return t_; }
        AudioTrack& operator*() const { return *t_; }

    private:
        std::unique_lock<std::mutex> lk_;
        AudioTrack* t_;
    };
    Guard lock() { return Guard(std::unique_lock(mu_), &track_); }

private:
    std::mutex mu_;
    AudioTrack track_;
};

// The shared audio state of one recording.
struct AudioTracks {
    AudioTracks(std::uint32_t keep, bool taps) : keep_seconds(keep), taps_wanted(taps) {}
    AudioTracks(const AudioTracks&) = delete;
    AudioTracks& operator=(const AudioTracks&) = delete;

    LockedTrack game;        // GAME_TRACK
    LockedTrack desktop;     // DESKTOP_TRACK
    LockedTrack microphone;  // MICROPHONE_TRACK
    // The recording's hold plus 2 seconds; the sources turn it into `limit_samples`.
    std::atomic<std::uint32_t> keep_seconds;
    // The supervisor's milliseconds of the microphone's last delivery; 0: none.
    std::atomic<std::uint64_t> mic_last_delivery_ms{0};
    // A target process exists and game or desktop sound is on (the process taps open).
    const bool taps_wanted;
};

// ---- The replay buffer ------------------------------------------------------------

// Adds a block from a source. Without spilling it becomes a chunk of its own. While
// spilling, it grows the newest chunk when it continues it (within one second of sound
// and at most 20 ms after its end); otherwise the newest chunk goes to disk and the
// block opens a new one. Then trims to `limit_samples`.
void audio_buffer_push(AudioTrack& track, AudioChunk block);
// A source's block (`samples`, its first frame at `start_ms`) into `track` as
// audio_buffer_push does, with the track's lock held only for the push; `samples` is
// then storage for the source's next block, taken from the track's spare storage (a
// vector without room when there is none). Does nothing with an empty block.
void audio_track_push_block(LockedTrack& track, std::vector<std::int16_t>& samples, std::int64_t start_ms);
// Writes the newest chunk to disk when it is pending. A write that fails falls back to
// memory (`audio_buffer_spill_failed`); no chunk is lost.
void audio_buffer_spill(AudioTrack& track);
// Stops spilling after `error`: log line, note for the user, the normal keep length.
void audio_buffer_spill_failed(AudioTrack& track, const std::string& error);
// Every chunk, oldest first; the track is left empty (a format change).
std::vector<AudioChunk> audio_buffer_take_all(AudioTrack& track);

// ---- A save's copy ----------------------------------------------------------------

// A save's copy of a track's chunks that end after a cut-off: those the track held when
// the copy began, oldest first, each as it was when the copy came to it (its samples
// copied, its spill reference shared; the newest may have grown or gone to disk since the
// copy began). A chunk trimmed, or dropped with a change of format, before the copy came
// to it is not in it.
struct TrackCopy {
    // The track's format when the copy began; none: the track was not open (nothing is
    // copied).
    std::optional<AudioFormat> format;
    std::vector<AudioChunk> chunks;
};

// The copy goes a slice at a time: under the track's lock it chooses the next chunks, at
// most this many, or fewer holding this many samples (one at least), looking through at
// most `SKIPS` chunks that end before the cut-off; without the lock it makes their room;
// under the lock again it copies their samples into that room. So the sources wait on a
// save for one slice's choice or copy at most, which allocates nothing, never for the
// copy of a whole replay however long or slow it is.
inline constexpr std::size_t TRACK_COPY_SLICE_CHUNKS = 64;
inline constexpr std::uint64_t TRACK_COPY_SLICE_SAMPLES = 64 * 1024;
inline constexpr std::size_t TRACK_COPY_SLICE_SKIPS = 4096;

// Copies the chunks of `track` that end after `cutoff_ms`. `between` (for tests: what the
// sources do meanwhile) is called each time the copy let go of the lock: after a slice's
// chunks were chosen, and after they were copied.
TrackCopy copy_track(LockedTrack& track, std::int64_t cutoff_ms,
                     const std::function<void(const TrackCopy&)>& between = nullptr);

// ---- Owner operations -----------------------------------------------------------------

// The spill folder (none: memory only) and the seconds kept in memory should spilling
// fail. The same folder only updates the seconds; any change first flushes the pending
// chunk.
void audio_track_set_spill(AudioTrack& track, const std::optional<std::filesystem::path>& folder,
                           std::uint32_t keep_seconds);
// The session recording the track writes into (none: none) and its journal index. The
// same session changes nothing; another one first flushes the pending chunk into the
// old journal, and the next spill opens new files.
void audio_track_set_session(AudioTrack& track, std::shared_ptr<SessionIdentity> session,
                             std::uint8_t index);
// A source opened with `format`: a different format empties the track (the returned
// chunks no longer fit; drop them outside the lock), and the limit becomes
// rate * channels * keep_seconds.
std::vector<AudioChunk> audio_track_set_format(AudioTrack& track, AudioFormat format,
                                               std::uint32_t keep_seconds);

// The first note of the game, desktop and microphone tracks, in that order (each track's
// lock taken in turn).
std::optional<std::string> first_track_note(AudioTracks& tracks);

// "Microphone", "Desktop audio", "Game audio" for the bits 1, 2, 4, joined with
// " and "; "Audio" when none is set.
std::string audio_source_names(std::uint8_t sources);

}  // namespace vantle::audio
