// The session journal: the on-disk index of one spilled stream during a session
// recording, from which a later run rebuilds the stream after a crash.
//
// File: the 8 bytes "VNTLJRN1", then records back to back: type (one ASCII letter),
// payload length (u16 LE), payload, CRC-32 (zlib's) over type, length and payload (u32
// LE). Records: H header (JSON), P parameter sets, F frame, X lengthen the last frame,
// R empty the queue, A sample format, C sound chunk. The journal only indexes; the
// bytes live in the segment files (spill.h).
//
// `SessionJournal` is a stream's whole spill state: the spill session, the open segment
// and, during a session recording, the journal file behind a 16 KiB buffer. P, X, R, A
// and C records are flushed at once, F records at the first append a second or more
// after the last flush. Every write of journal bytes hands the waiting segment bytes to
// the system first, so the journal never names bytes the segments do not hold.
//
// Used by the owner of the stream's buffer under that buffer's lock only. A journal
// that the spill writer adopted (spill_writer.h) is deferred: the calls below only
// encode and queue, and a flush only marks the journal due; the writer thread takes
// what waits under the journal's own short lock and writes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "buffer/frame.h"
#include "buffer/journal_reader.h"
#include "buffer/spill.h"
#include "util/result.h"

namespace vantle {

struct SessionIdentity;

inline constexpr std::size_t kJournalBufferBytes = 16 * 1024;
inline constexpr std::size_t kJournalMaxPayload = 65535;

enum class JournalRecord : std::uint8_t {
    Header = 'H',
    Params = 'P',
    Frame = 'F',
    Extend = 'X',
    Reset = 'R',
    AudioFormat = 'A',
    Chunk = 'C',
};

// Which stream a spill state belongs to; `None` spills segment files without a journal.
enum class JournalStream : std::uint8_t { Video = 0, Game = 1, Desktop = 2, Microphone = 3, None = 255 };

// One record as it lies in the file. Fails with "journal record over 64 KB".
Result<Bytes> journal_encode_record(std::uint8_t type, std::span<const std::uint8_t> payload);

// The header's compact JSON for a stream of a session ("v", "stream", "track",
// "session", "pid", "game", "exe", "started_at", "app_version", "fps", in that order).
std::string journal_header_json(const SessionIdentity& identity, JournalStream stream, std::uint32_t pid);

class SessionJournal {
public:
    // What the last P record said.
    struct Params {
        Bytes sps, pps;
        std::uint32_t width = 0, height = 0;
    };
    // What the last A record said.
    struct AudioFormat {
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 0;
        bool operator==(const AudioFormat&) const = default;
    };

    SessionJournal(std::shared_ptr<SpillSession> session, SpillEnv env);
    // Writes out what is buffered (segment bytes first; journal bytes only when the
    // segments took theirs), errors ignored.
    ~SessionJournal();
    SessionJournal(const SessionJournal&) = delete;
    SessionJournal& operator=(const SessionJournal&) = delete;

    SpillState& spill() { return spill_; }
    const SpillState& spill() const { return spill_; }
    // Opened with a journal file (a session recording runs).
    bool has_file() const { return has_file_; }
    // Set once any write or flush of the journal failed; nothing is written after it.
    bool failed() const { return failed_.load(std::memory_order_acquire); }
    const std::optional<Params>& last_params() const { return last_params_; }
    const std::optional<AudioFormat>& last_audio_format() const { return last_audio_; }

private:
    friend Result<std::unique_ptr<SessionJournal>> journal_create(const std::filesystem::path&,
                                                                  const SessionIdentity*, JournalStream,
                                                                  SpillEnv);
    friend Status journal_write_record(SessionJournal&, std::uint8_t, std::span<const std::uint8_t>);
    friend Status journal_append_record(SessionJournal&, JournalRecord, std::span<const std::uint8_t>, bool);
    friend Result<SpillRef> journal_spill_frame(SessionJournal&, const BufferedFrame&, const std::optional<Bytes>&,
                                                const std::optional<Bytes>&, std::uint32_t, std::uint32_t);
    friend Result<SpillRef> journal_spill_chunk(SessionJournal&, std::span<const std::int16_t>, std::int64_t,
                                                std::optional<AudioFormat>);
    friend struct SpillWriterAccess;

    // Why a write-out stopped: a segment write (spilling cannot go on) or the journal's
    // own file.
    struct Fault {
        bool spill = false;
        std::string text;
    };
    // The folder, the registry entry and the journal file with its header; the header
    // is written at once, or left in the buffer for the first write-out.
    static Result<std::unique_ptr<SessionJournal>> create(const std::filesystem::path& clip_folder,
                                                          const SessionIdentity* identity,
                                                          JournalStream stream, SpillEnv env, bool write_header);
    // Deferred: the lock the writer takes for its snapshot; synchronous: none. The
    // functions below are called with it held.
    std::unique_lock<SpillMutex> hold() const { return spill_.hold(); }
    Result<SpillRef> queue_locked(SharedBytes owner, std::span<const std::uint8_t> bytes) {
        return after_spill(spill_.append_locked(std::move(owner), bytes));
    }
    Status rotate_locked() { return after_spill(spill_.close_segment_locked()); }
    Status append_record_locked(JournalRecord type, std::span<const std::uint8_t> payload, bool force_flush);
    std::optional<Fault> encode(std::uint8_t type, std::span<const std::uint8_t> payload);
    std::optional<Fault> write_out();
    std::optional<Fault> write_journal(const std::uint8_t* data, std::size_t size);
    // Marks the journal stopped; true when it was not stopped before (the caller then
    // logs it with `log_stopped`).
    bool mark_stopped();
    static void log_stopped(const std::string& why);
    void stop(const std::string& why);
    // A segment write that failed stops the journal too: its buffer may hold records
    // naming the bytes that never reached the file.
    template <class R>
    R after_spill(R result);

    // Deferred: from synchronous to deferred (before the writer shares the journal),
    // and one write-out on the writer thread (segments, then the journal bytes that
    // were encoded when the segments' bytes were taken).
    void begin_deferred();
    void writer_pass();

    SpillState spill_;
    int fd_ = -1;
    bool has_file_ = false;
    std::atomic<bool> failed_{false};
    platform::Clock::MonoTime last_flush_;
    std::optional<Params> last_params_;
    std::optional<AudioFormat> last_audio_;
    std::size_t used_ = 0;
    std::array<std::uint8_t, kJournalBufferBytes> buf_;
    // Deferred: the encoded records waiting for the writer (under the spill state's
    // lock), and the writer's own buffer; the two trade places, capacities kept.
    Bytes pending_;
    Bytes w_journal_;
};

// Creates the spill state of one stream: the buffer folder ".vantle-buffer" in the clip
// folder (pruning leftovers first), a new spill session folder, and, with an identity
// and a stream other than `None`, the registry entry and "session.journal" with its
// header. Fails with the I/O error's text or "only {} MB free on the clip drive".
Result<std::unique_ptr<SessionJournal>> journal_create(const std::filesystem::path& clip_folder,
                                                       const SessionIdentity* identity,
                                                       JournalStream stream, SpillEnv env = {});

// Encodes one record into the buffer (a record that does not fit makes the buffer
// write out first; one larger than the buffer goes straight to the file).
Status journal_write_record(SessionJournal& journal, std::uint8_t type, std::span<const std::uint8_t> payload);

// Appends one record unless the journal failed, then flushes when forced or when a
// second or more passed since the last flush. A failure of the journal's own file
// stops the journal (logged) and is not an error here. The error is a segment write
// that failed: spilling cannot go on, and the buffer falls back to memory.
Status journal_append_record(SessionJournal& journal, JournalRecord type, std::span<const std::uint8_t> payload,
                             bool force_flush);

// The spill state's entry point for streams driven by hand.
inline Result<SpillRef> spill_append(SessionJournal& journal, SharedBytes bytes) {
    return journal.spill().append(std::move(bytes));
}
inline Result<SpillRef> spill_append(SessionJournal& journal, std::span<const std::uint8_t> bytes) {
    return journal.spill().append(bytes);
}

// ---------------------------------------------------------------------------------
// What the buffers call.

// Video push, everything on disk for one frame: closes a segment of 16 MiB or more in
// front of a keyframe, queues the frame's bytes (shared, not copied) and, with a
// journal file and both parameter sets held (each under 64 KiB), writes a P record
// when the parameters changed since the last one (flushed) and the F record. On
// success the buffer stores the returned place and releases the frame's `data`; on an
// error it falls back to memory and keeps the frame as it is.
Result<SpillRef> journal_spill_frame(SessionJournal& journal, const BufferedFrame& frame,
                                     const std::optional<Bytes>& sps, const std::optional<Bytes>& pps,
                                     std::uint32_t width, std::uint32_t height);

// Sound spill of one chunk: closes a segment of 16 MiB or more, writes the samples (16-bit
// little-endian) and, with a journal file and a known format, an A record when the
// format changed and the C record (both flushed).
Result<SpillRef> journal_spill_chunk(SessionJournal& journal, std::span<const std::int16_t> samples,
                                     std::int64_t start_ms, std::optional<SessionJournal::AudioFormat> format);

// X: a capture restart kept the buffer; the last frame lasts `ms` longer (flushed).
Status journal_extend_last_frame(SessionJournal& journal, std::uint64_t ms);
// R: the buffer's queue was emptied (flushed). Does nothing without a journal file.
Status journal_reset(SessionJournal& journal);

}  // namespace vantle
