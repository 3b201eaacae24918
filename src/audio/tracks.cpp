#include "audio/tracks.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "buffer/journal.h"
#include "buffer/spill_writer.h"
#include "core/recording_session.h"
#include "core/log.h"
#include "util/result.h"
#include "util/saturating.h"

namespace vantle::audio {

namespace {

// rate * channels * seconds.
std::uint64_t limit_for(AudioFormat f, std::uint32_t seconds) {
    return sat_mul(sat_mul(f.rate, f.channels), seconds);
}

void trim(AudioTrack& t) {
    if (t.limit_samples == 0) return;
    while (t.held_samples > t.limit_samples && !t.chunks.empty()) {
        AudioChunk& oldest = t.chunks.front();
        t.held_samples = sat_sub(t.held_samples, oldest.sample_count());
        // A block's storage is kept for the next blocks; the second-long room of a chunk
        // the track opened itself is not.
        if (!oldest.opened_in_ring) t.spare.keep(std::move(oldest.samples));
        t.chunks.pop_front();
    }
}

// Equal as paths: component by component, so "a//b/" and "a/./b" name "a/b".
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto skip = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
        while (it != end && (it->empty() || *it == ".")) ++it;
        return it;
    };
    auto ia = skip(a.begin(), a.end()), ib = skip(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (*ia != *ib) return false;
        ia = skip(++ia, a.end());
        ib = skip(++ib, b.end());
    }
    return ia == a.end() && ib == b.end();
}

JournalStream journal_stream_of(std::uint8_t index) {
    switch (index) {
        case GAME_TRACK: return JournalStream::Game;
        case DESKTOP_TRACK: return JournalStream::Desktop;
        case MICROPHONE_TRACK: return JournalStream::Microphone;
        default: return JournalStream::None;
    }
}

// Writes the chunk's samples (little-endian, two bytes each) to the track's spill files,
// opening them on first use (with a journal file during a session recording), and
// indexes the chunk in the journal when one is open. Answers where the samples now lie.
Result<SpillRef> write_chunk_to_disk(AudioTrack& t, const AudioChunk& chunk) {
    TrackSpill& spill = *t.spill;
    if (!spill.writer) {
        const bool journaled = t.session && t.session->index != NO_TRACK;
        // Leftovers of dead runs were pruned at start-up, not here under the track's lock.
        SpillEnv env;
        env.prune_first = false;
        auto opened = spill_writer_create(spill.folder, journaled ? t.session->identity.get() : nullptr,
                                          journaled ? journal_stream_of(t.session->index) : JournalStream::None,
                                          std::move(env));
        if (!opened.ok()) return Err(opened.error());
        spill.writer = std::move(opened).value();
    }
    std::optional<SessionJournal::AudioFormat> format;
    if (t.format) format = SessionJournal::AudioFormat{t.format->rate, t.format->channels};
    return journal_spill_chunk(*spill.writer, chunk.samples, chunk.start_ms, format);
}

// The queue was emptied: a journal that indexes it says so, so that a recovery does not
// put the dropped chunks back.
Status journal_queue_emptied(TrackSpill& spill) {
    if (!spill.writer) return Ok();
    return journal_reset(*spill.writer);
}

}  // namespace

TrackSpill::TrackSpill(std::filesystem::path clip_folder, std::uint32_t keep)
    : folder(std::move(clip_folder)), keep_seconds(keep) {}

TrackSpill::~TrackSpill() {
    if (writer) spill_writer_release(std::move(writer));
}

void SpareSamples::keep(std::vector<std::int16_t> samples) {
    if (samples.capacity() == 0 || count_ == CAPACITY) return;  // freed here
    samples.clear();
    kept_[count_++] = std::move(samples);
}

std::vector<std::int16_t> SpareSamples::take() {
    if (count_ == 0) return {};
    return std::move(kept_[--count_]);
}

void ChunkQueue::push_back(AudioChunk chunk) {
    if (count_ == slots_.size()) {
        std::vector<AudioChunk> grown(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move((*this)[i]);
        slots_ = std::move(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(chunk);
    ++count_;
}

void ChunkQueue::pop_front() {
    if (count_ == 0) return;
    slots_[head_] = AudioChunk{};
    head_ = (head_ + 1) % slots_.size();
    --count_;
    ++dropped_;
}

void ChunkQueue::clear() {
    while (count_ > 0) pop_front();
    head_ = 0;
}

std::uint64_t samples_per_ms(const std::optional<AudioFormat>& format) {
    if (!format) return 1;
    const std::uint64_t per = std::uint64_t(format->rate) * format->channels / 1000;
    return per > 1 ? per : 1;
}

std::uint64_t audio_chunk_duration_ms(const AudioChunk& chunk, std::uint64_t per_ms) {
    return chunk.sample_count() / (per_ms > 1 ? per_ms : 1);
}

std::int64_t audio_chunk_end_ms(const AudioChunk& chunk, std::uint64_t per_ms) {
    // A chunk's duration fits i64: at most 2^32 spilled samples or what memory holds.
    return chunk.start_ms + static_cast<std::int64_t>(audio_chunk_duration_ms(chunk, per_ms));
}

void audio_buffer_push(AudioTrack& t, AudioChunk block) {
    const std::uint64_t n = block.samples.size();
    if (t.spill) {
        const std::uint64_t per_ms = samples_per_ms(t.format);
        const std::uint64_t one_second = per_ms * 1000;
        if (t.spill->dirty && !t.chunks.empty()) {
            AudioChunk& last = t.chunks.back();
            const std::uint64_t held = last.sample_count();
            if (!last.spill && held + n <= one_second &&
                block.start_ms <= audio_chunk_end_ms(last, per_ms) + 20) {
                last.samples.insert(last.samples.end(), block.samples.begin(), block.samples.end());
                t.spare.keep(std::move(block.samples));
                t.held_samples = sat_add(t.held_samples, n);
                trim(t);
                return;
            }
        }
        if (t.spill->dirty) audio_buffer_spill(t);
        // The flush may have failed, and the track then keeps blocks as delivered.
        if (t.spill) {
            if (block.samples.capacity() < one_second) {
                // The chunk opens in the room of the one written out before it, and the
                // block's own storage goes to the spares.
                std::vector<std::int16_t> room = std::move(t.spill->spilled_room);
                if (room.capacity() < one_second) room.reserve(one_second);
                room.assign(block.samples.begin(), block.samples.end());
                std::swap(room, block.samples);
                t.spare.keep(std::move(room));
            }
            block.opened_in_ring = 1;
            t.spill->dirty = true;
        }
    }
    t.held_samples = sat_add(t.held_samples, n);
    t.chunks.push_back(std::move(block));
    trim(t);
}

void audio_track_push_block(LockedTrack& track, std::vector<std::int16_t>& samples, std::int64_t start_ms) {
    if (samples.empty()) return;
    AudioChunk chunk;
    chunk.samples = std::move(samples);
    chunk.start_ms = start_ms;
    auto t = track.lock();
    audio_buffer_push(*t, std::move(chunk));
    samples = t->spare.take();
}

void audio_buffer_spill(AudioTrack& t) {
    if (!t.spill) return;
    const bool was_dirty = std::exchange(t.spill->dirty, false);
    if (!was_dirty || t.chunks.empty()) return;
    AudioChunk& last = t.chunks.back();
    auto where = write_chunk_to_disk(t, last);
    if (!where) {
        audio_buffer_spill_failed(t, where.error());
        return;
    }
    last.spill = std::move(*where);
    t.spill->spilled_room = std::move(last.samples);
    t.spill->spilled_room.clear();
}

void audio_buffer_spill_failed(AudioTrack& t, const std::string& error) {
    if (!t.spill) return;
    const std::uint32_t keep = t.spill->keep_seconds;
    write_log_line("audio: long buffer back in memory: " + error);
    t.note = "The long buffer's audio went back to memory (" + error + ").";
    if (t.format) {
        const std::uint64_t normal = limit_for(*t.format, keep);
        if (t.limit_samples == 0 || t.limit_samples >= normal) t.limit_samples = normal;
        trim(t);
    }
    t.spill.reset();
}

std::vector<AudioChunk> audio_buffer_take_all(AudioTrack& t) {
    t.held_samples = 0;
    if (t.spill) {
        t.spill->dirty = false;
        if (auto st = journal_queue_emptied(*t.spill); !st.ok()) audio_buffer_spill_failed(t, st.error());
    }
    std::vector<AudioChunk> out;
    out.reserve(t.chunks.size());
    for (auto& c : t.chunks) out.push_back(std::move(c));
    t.chunks.clear();
    return out;
}

TrackCopy copy_track(LockedTrack& track, std::int64_t cutoff_ms,
                     const std::function<void(const TrackCopy&)>& between) {
    TrackCopy copy;
    std::uint64_t next = 0;  // the number of the next chunk to look at
    std::uint64_t end = 0;   // one past the newest chunk's when the copy began
    {
        auto t = track.lock();
        if (!t->format) return copy;
        copy.format = t->format;
        next = t->chunks.first_number();
        end = next + t->chunks.size();
    }
    const std::uint64_t per_ms = samples_per_ms(copy.format);
    struct Chosen {
        std::uint64_t number = 0;
        std::size_t samples = 0;  // in memory when chosen
    };
    std::array<Chosen, TRACK_COPY_SLICE_CHUNKS> chosen;
    std::array<bool, TRACK_COPY_SLICE_CHUNKS> copied{};
    std::vector<AudioChunk> room;
    room.reserve(TRACK_COPY_SLICE_CHUNKS);
    while (next < end) {
        // The slice's chunks (nothing allocated under the lock). Chunks dropped since
        // the last slice are gone: trimmed, or taken with a change of format, after
        // which every chunk the track holds is newer than the copy.
        std::size_t count = 0;
        {
            auto t = track.lock();
            const ChunkQueue& q = t->chunks;
            next = std::max(next, q.first_number());
            std::uint64_t samples = 0;
            std::size_t skipped = 0;
            while (next < end && count < TRACK_COPY_SLICE_CHUNKS && samples < TRACK_COPY_SLICE_SAMPLES &&
                   skipped < TRACK_COPY_SLICE_SKIPS) {
                const AudioChunk& c = q[static_cast<std::size_t>(next - q.first_number())];
                if (audio_chunk_end_ms(c, per_ms) <= cutoff_ms) {
                    ++skipped;
                } else {
                    chosen[count++] = Chosen{next, c.samples.size()};
                    samples += c.samples.size();
                }
                ++next;
            }
        }
        if (between) between(copy);
        if (count == 0) continue;
        // Their room, made (and its pages touched) without the lock. The copy's own list
        // is made once, with the first slice that takes a chunk, for the chunks from that
        // one on: those before the cut-off get none.
        if (copy.chunks.capacity() == 0) copy.chunks.reserve(static_cast<std::size_t>(end - chosen[0].number));
        room.resize(count);
        for (std::size_t i = 0; i < count; ++i) room[i].samples.resize(chosen[i].samples);
        // Their samples and times, copied under the lock without allocating.
        {
            auto t = track.lock();
            const ChunkQueue& q = t->chunks;
            for (std::size_t i = 0; i < count; ++i) {
                copied[i] = false;
                if (chosen[i].number < q.first_number()) continue;  // trimmed meanwhile
                const AudioChunk& c = q[static_cast<std::size_t>(chosen[i].number - q.first_number())];
                if (!c.spill && c.samples.size() != chosen[i].samples) {
                    // The newest chunk grew (merging while spilling): chosen again
                    // with its new length.
                    next = chosen[i].number;
                    count = i;
                    break;
                }
                AudioChunk& to = room[i];
                to.start_ms = c.start_ms;
                to.spill = c.spill;
                to.opened_in_ring = c.opened_in_ring;
                if (!c.spill) std::copy(c.samples.begin(), c.samples.end(), to.samples.begin());
                copied[i] = true;
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!copied[i]) continue;
            // A chunk that went to disk since it was chosen keeps no room.
            if (room[i].spill) std::vector<std::int16_t>().swap(room[i].samples);
            copy.chunks.push_back(std::move(room[i]));
        }
        room.clear();
        if (between) between(copy);
    }
    return copy;
}

void audio_track_set_spill(AudioTrack& t, const std::optional<std::filesystem::path>& folder,
                           std::uint32_t keep_seconds) {
    if (!folder) {
        audio_buffer_spill(t);
        t.spill.reset();
        return;
    }
    if (t.spill && same_folder(t.spill->folder, *folder)) {
        t.spill->keep_seconds = keep_seconds;
        return;
    }
    audio_buffer_spill(t);
    t.spill.reset();
    t.spill.emplace(*folder, keep_seconds);
    t.note.reset();
}

void audio_track_set_session(AudioTrack& t, std::shared_ptr<SessionIdentity> session,
                             std::uint8_t index) {
    if (!session && !t.session) return;
    if (session && t.session && t.session->identity->owner == session->owner) return;
    audio_buffer_spill(t);
    if (session)
        t.session = TrackSession{std::move(session), index};
    else
        t.session.reset();
    if (t.spill) spill_writer_release(std::move(t.spill->writer));
}

std::vector<AudioChunk> audio_track_set_format(AudioTrack& t, AudioFormat format, std::uint32_t keep_seconds) {
    std::vector<AudioChunk> dropped;
    if (t.format && *t.format != format) dropped = audio_buffer_take_all(t);
    t.format = format;
    t.limit_samples = limit_for(format, keep_seconds);
    trim(t);
    return dropped;
}

std::optional<std::string> first_track_note(AudioTracks& tracks) {
    for (LockedTrack* track : {&tracks.game, &tracks.desktop, &tracks.microphone}) {
        auto t = track->lock();
        if (t->note) return t->note;
    }
    return std::nullopt;
}

std::string audio_source_names(std::uint8_t sources) {
    std::string out;
    for (auto [bit, name] : {std::pair{SOURCE_MICROPHONE, "Microphone"}, std::pair{SOURCE_DESKTOP, "Desktop audio"},
                             std::pair{SOURCE_GAME, "Game audio"}}) {
        if (!(sources & bit)) continue;
        if (!out.empty()) out += " and ";
        out += name;
    }
    return out.empty() ? "Audio" : out;
}

}  // namespace vantle::audio
