/*
 * Turns frames, sound chunks and session facts into checksummed binary records and gets them to
 * disk behind the segment bytes they name. A spill call queues the media bytes first, receives
 * their place, then encodes a record holding that place into a buffer that write_out empties. In
 * deferred mode the records gather in pending_ instead, and writer_pass takes them under the lock
 * and writes them without it. A failed journal write ends the journal while spilling goes on; a
 * failed segment write is also returned to the caller.
 */
#include "buffer/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "buffer/journal_crc.h"
#include "core/recording_session.h"
#include "json/reader.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[8] = {'V', 'N', 'T', 'L', 'J', 'R', 'N', '1'};
constexpr std::chrono::seconds kFlushEvery{1};
constexpr const char* kRecordTooLarge = "journal record over 64 KB";

// The put helpers store the lowest byte first by shifting, so the file format does not depend on
// the host's byte order: 0x1234 becomes 34 12.
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The second call continues from the first one's checksum, so head and payload need not lie next
// to each other in memory. An empty payload may have a null pointer and is left out.
std::uint32_t record_crc(const std::uint8_t head[3], std::span<const std::uint8_t> payload) {
    const std::uint32_t crc = journal_crc32(0, head, 3);
    return payload.empty() ? crc : journal_crc32(crc, payload.data(), payload.size());
}

// Video and None have no track name; the null becomes a JSON null in the header.
const char* track_name(JournalStream s) {
    switch (s) {
        case JournalStream::Game: return "game";
        case JournalStream::Desktop: return "desktop";
        case JournalStream::Microphone: return "mic";
        default: return nullptr;
    }
}

}  // namespace

Result<Bytes> journal_encode_record(std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (payload.size() > kJournalMaxPayload) return Err(kRecordTooLarge);
    // The 7 extra bytes are type (1), length (2) and checksum (4), so a 37-byte payload gives a
    // 44-byte record. The size check above keeps the 16-bit length from wrapping.
    Bytes out(7 + payload.size());
    out[0] = type;
    put16(out.data() + 1, static_cast<std::uint16_t>(payload.size()));
    if (!payload.empty()) std::memcpy(out.data() + 3, payload.data(), payload.size());
    put32(out.data() + 3 + payload.size(), record_crc(out.data(), payload));
    return out;
}

std::string journal_header_json(const SessionIdentity& identity, JournalStream stream, std::uint32_t pid) {
    json::OrderedJson h = json::OrderedJson::object();
    h["v"] = kJournalFormat;
    h["stream"] = stream == JournalStream::Video ? "video" : "audio";
    if (const char* track = track_name(stream))
        h["track"] = track;
    else
        h["track"] = nullptr;
    // Zero-padded to 16 hex digits: an owner of 255 reads "00000000000000ff".
    h["session"] = fmt::format("{:016x}", identity.owner);
    h["pid"] = pid;
    h["game"] = identity.game;
    h["exe"] = identity.exe;
    h["started_at"] = identity.started_at_ms;
    h["app_version"] = PROGRAM_VERSION;
    h["fps"] = identity.fps;
    return json::dump(h);
}

// ---------------------------------------------------------------------------------

SessionJournal::SessionJournal(std::shared_ptr<SpillSession> session, SpillEnv env)
    : spill_(std::move(session), std::move(env)) {
    last_flush_ = spill_.now();
}

SessionJournal::~SessionJournal() {
    // A stopped journal has nothing left to write, but its file may still be open in deferred
    // mode, so the close below does not depend on which branch ran.
    if (spill_.deferred_)
        writer_pass();  // on the writer thread: the journal's last reference was the writer's
    else if (has_file_ && !failed())
        (void)write_out();
    if (fd_ >= 0) ::close(fd_);
}

std::optional<SessionJournal::Fault> SessionJournal::write_journal(const std::uint8_t* data, std::size_t size) {
    const auto w = write_all(fd_, data, size);
    if (w.ok()) return std::nullopt;
    // An error code of 0 with a failed write means the bytes went out only in part, which has no
    // system error text.
    return Fault{false, w.error != 0 ? errno_text(w.error) : std::string("failed to write whole buffer")};
}

// In deferred mode no fault can come back from here, since nothing is written yet; a segment
// failure surfaces through take_fault at a later append.
std::optional<SessionJournal::Fault> SessionJournal::write_out() {
    if (spill_.deferred_) {
        spill_.mark_due();
        return std::nullopt;
    }
    // The segments take their bytes first: a journal record may only reach the file
    // after the bytes it names.
    (void)spill_.write_out_locked();
    if (spill_.write_failed()) return Fault{true, spill_.write_error()};
    if (used_ == 0) return std::nullopt;
    auto fault = write_journal(buf_.data(), used_);
    // Cleared even when the write failed, so the same bytes are not sent a second time behind a
    // partly written record.
    used_ = 0;
    return fault;
}

// Builds the head and checksum on the stack, then finds room for the whole record. Nothing is
// placed in a buffer before the size check and any needed write-out have succeeded, so a fault
// leaves no partial record in memory.
std::optional<SessionJournal::Fault> SessionJournal::encode(std::uint8_t type, std::span<const std::uint8_t> payload) {
    if (payload.size() > kJournalMaxPayload) return Fault{false, kRecordTooLarge};
    std::uint8_t head[3] = {type, 0, 0};
    put16(head + 1, static_cast<std::uint16_t>(payload.size()));
    std::uint8_t check[4];
    put32(check, record_crc(head, payload));
    const std::size_t total = 3 + payload.size() + 4;
    std::uint8_t* p = nullptr;
    if (spill_.deferred_) {
        // The writer takes the records with the segment bytes they name; its buffer and
        // this one trade places, so the capacity stays.
        const std::size_t at = pending_.size();
        pending_.resize(at + total);
        p = pending_.data() + at;
    } else {
        // With 16350 of the 16384 bytes used, 34 are free, so a 44-byte record empties the buffer
        // first. used_ stays within the buffer's size, so the subtraction cannot wrap.
        if (total > buf_.size() - used_)
            if (auto f = write_out()) return f;
        if (total > buf_.size()) {
            // Larger than the whole buffer (which write_out just emptied): straight to the file.
            if (auto f = write_journal(head, 3)) return f;
            if (auto f = write_journal(payload.data(), payload.size())) return f;
            return write_journal(check, 4);
        }
        p = buf_.data() + used_;
        used_ += total;
    }
    std::memcpy(p, head, 3);
    if (!payload.empty()) std::memcpy(p + 3, payload.data(), payload.size());
    std::memcpy(p + 3 + payload.size(), check, 4);
    return std::nullopt;
}

template <class R>
R SessionJournal::after_spill(R result) {
    // The result passes through unchanged. Errors that are not a failed segment write leave the
    // journal running.
    if (!result.ok() && spill_.write_failed() && has_file_) stop(spill_.write_error());
    return result;
}
// The header's inline queue_locked and rotate_locked call this template, whose body is only here,
// so both result types are instantiated explicitly.
template Status SessionJournal::after_spill(Status);
template Result<SpillRef> SessionJournal::after_spill(Result<SpillRef>);

// Only the first call returns true, which keeps the log to one line per journal. Dropping the
// buffered records matters as much as the flag: they may name bytes that never reached a segment.
bool SessionJournal::mark_stopped() {
    if (failed()) return false;
    failed_.store(true, std::memory_order_release);
    used_ = 0;
    pending_.clear();
    // Deferred, the file is the writer's: it stays open, unused, until the journal goes.
    if (!spill_.deferred_ && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return true;
}

void SessionJournal::log_stopped(const std::string& why) {
    write_log_line("session: the journal stopped (" + why +
                   "); this session can still be saved, but not recovered after a crash");
}

void SessionJournal::stop(const std::string& why) {
    if (mark_stopped()) log_stopped(why);
}

// Takes no lock, so it must finish before another thread can reach the journal. From the moment
// deferred_ is set, encode adds to pending_ and leaves buf_ alone.
void SessionJournal::begin_deferred() {
    pending_.reserve(kJournalBufferBytes);
    w_journal_.reserve(kJournalBufferBytes);
    // What the synchronous mode still buffered (the header of a journal created for
    // the writer, records not flushed yet) goes out with the first pass.
    pending_.assign(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(used_));
    used_ = 0;
    spill_.deferred_ = true;
    // Bytes already appended to the open segment but not yet written count as backlog: 5000
    // appended and 3000 written start it at 2000.
    if (spill_.segment_) spill_.backlog_.store(spill_.open_bytes_ - spill_.segment_->written());
    spill_.due_.store(true);
}

// Works in three steps: take the waiting bytes under the lock, write the segment bytes, then write
// the records. Both writes run without the lock, so threads that append do not wait for the disk.
void SessionJournal::writer_pass() {
    {
        // The segment bytes and the records encoded so far, in one critical section:
        // the records taken name only bytes taken.
        std::lock_guard lk(spill_.mu_);
        spill_.snapshot();
        // w_journal_ was cleared by the previous pass, so the swap hands the appending side an
        // empty buffer. Records of a stopped journal are dropped here.
        if (has_file_ && !failed() && fd_ >= 0)
            pending_.swap(w_journal_);
        else
            pending_.clear();
    }
    std::optional<std::string> why;
    bool stopped = false;
    if (auto seg_fault = spill_.write_snapshot()) {
        // The records taken may name the bytes that did not reach the file: never
        // written. The caller's next append reports the failure.
        std::lock_guard lk(spill_.mu_);
        spill_.post_fault(*seg_fault);
        if (has_file_) stopped = mark_stopped();
        why = std::move(seg_fault);
    } else if (!w_journal_.empty()) {
        if (auto f = write_journal(w_journal_.data(), w_journal_.size())) {
            std::lock_guard lk(spill_.mu_);
            stopped = mark_stopped();
            why = std::move(f->text);
        }
    }
    // Clearing keeps the capacity for the next swap, and logging waits until the lock is released.
    w_journal_.clear();
    if (stopped) log_stopped(*why);
}

// ---------------------------------------------------------------------------------

Result<std::unique_ptr<SessionJournal>> SessionJournal::create(const fs::path& clip_folder,
                                                               const SessionIdentity* identity,
                                                               JournalStream stream, SpillEnv env,
                                                               bool write_header) {
    env = spill_env_or_default(std::move(env));
    const fs::path buffer_folder = clip_folder / kBufferFolderName;
    std::error_code ec;
    fs::create_directories(buffer_folder, ec);
    if (ec) return Err(errno_text(ec.value()));
    // Pruning comes before the free-space check, so space regained from leftovers counts towards
    // the minimum.
    if (env.prune_first) spill_sessions_prune(buffer_folder);

    const auto free = env.free_bytes(buffer_folder);
    // An unknown amount of free space does not block the session. The shift turns bytes into whole
    // MB: 104857600 shows as 100.
    if (free && *free < kSpillFloorBytes) return Err(fmt::format("only {} MB free on the clip drive", *free >> 20));

    VANTLE_ASSIGN_OR_RETURN(fs::path folder, create_spill_session_folder(buffer_folder));
    const bool journaled = identity != nullptr && stream != JournalStream::None;
    auto session = std::make_shared<SpillSession>(folder, journaled, journaled ? identity->owner : 0);
    if (journaled) spill_registry_add(identity->owner, folder);
    auto journal = std::make_unique<SessionJournal>(std::move(session), std::move(env));
    if (!journaled) return journal;

    // On any failure below the journal is dropped unwritten, which removes the folder.
    auto abandon = [&](std::string text) -> Result<std::unique_ptr<SessionJournal>> {
        // The destructor writes out buffered bytes unless this flag is set. It is set directly,
        // without a log line, because the caller receives the error.
        journal->failed_ = true;
        journal->used_ = 0;
        return Err(std::move(text));
    };
    // O_EXCL makes an existing file an error instead of writing over its records; O_CLOEXEC keeps
    // the descriptor out of programs this process starts.
    const int fd = ::open((folder / kJournalFileName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return abandon(errno_text(errno));
    journal->fd_ = fd;
    journal->has_file_ = true;
    journal->last_flush_ = journal->spill_.now();
    const std::string header = journal_header_json(*identity, stream, static_cast<std::uint32_t>(::getpid()));
    // The magic is not a record, so it is copied in directly. Setting used_ to 8 afterwards makes
    // encode place the header record right behind it.
    std::memcpy(journal->buf_.data(), kMagic, sizeof kMagic);
    journal->used_ = sizeof kMagic;
    auto fault = journal->encode(static_cast<std::uint8_t>(JournalRecord::Header),
                                 std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    if (!fault && write_header) fault = journal->write_out();
    if (fault) return abandon(fault->text);
    return journal;
}

Result<std::unique_ptr<SessionJournal>> journal_create(const fs::path& clip_folder,
                                                       const SessionIdentity* identity,
                                                       JournalStream stream, SpillEnv env) {
    return SessionJournal::create(clip_folder, identity, stream, std::move(env), true);
}

// A low-level entry: it neither looks for a journal file or an earlier stop, nor stops the journal
// on an error. journal_append_record does both.
Status journal_write_record(SessionJournal& journal, std::uint8_t type, std::span<const std::uint8_t> payload) {
    auto lk = journal.hold();
    if (auto f = journal.encode(type, payload)) return Err(f->text);
    return Ok();
}

Status SessionJournal::append_record_locked(JournalRecord type, std::span<const std::uint8_t> payload,
                                            bool force_flush) {
    // Deferred: a segment write that failed on the writer is this append's error.
    if (spill_.deferred_) VANTLE_TRY(after_spill(spill_.take_fault()));
    // Having no journal, or a stopped one, counts as success, so the spill functions can keep
    // returning places for their data.
    if (!has_file_ || failed()) return Ok();
    auto fault = encode(static_cast<std::uint8_t>(type), payload);
    if (!fault) {
        const auto now = spill_.now();
        // A record 0.4 s after the last flush stays buffered; one at 1.2 s takes everything before
        // it along. In deferred mode the timer restarts once the journal is marked due, not once
        // it is written.
        if (force_flush || now - last_flush_ >= kFlushEvery) {
            fault = write_out();
            last_flush_ = now;
        }
    }
    if (!fault) return Ok();
    stop(fault->text);
    // Both kinds of fault have stopped the journal by now; only the segment kind makes the caller
    // give up spilling.
    if (fault->spill) return Err(fault->text);
    return Ok();
}

Status journal_append_record(SessionJournal& journal, JournalRecord type, std::span<const std::uint8_t> payload,
                             bool force_flush) {
    auto lk = journal.hold();
    return journal.append_record_locked(type, payload, force_flush);
}

// ---------------------------------------------------------------------------------

Result<SpillRef> journal_spill_frame(SessionJournal& journal, const BufferedFrame& frame,
                                     const std::optional<Bytes>& sps, const std::optional<Bytes>& pps,
                                     std::uint32_t width, std::uint32_t height) {
    auto lk = journal.hold();
    // Waiting for a keyframe lets the new segment begin with one. Until it comes, the open segment
    // grows past the limit.
    if (frame.keyframe && journal.spill_.rotation_due())
        VANTLE_TRY(journal.rotate_locked());
    const auto view = frame.bytes();
    // The view points into the bytes that frame.data owns; passing the owner along lets the queue
    // share them.
    auto appended = journal.queue_locked(frame.data, view);
    if (!appended.ok()) return appended;
    const SpillRef place = std::move(appended).value();
    // The frame is already spilled here, so its place is returned even when no record can describe
    // it.
    if (!journal.has_file_ || journal.failed() || !sps || !pps || sps->size() > kJournalMaxPayload ||
        pps->size() > kJournalMaxPayload)
        return place;

    const auto& last = journal.last_params_;
    if (!last || last->sps != *sps || last->pps != *pps || last->width != width || last->height != height) {
        // The fixed 12 bytes are width, height and two 16-bit lengths. With an SPS of 20 bytes and
        // a PPS of 4, the PPS length lies at offset 30, its bytes at 32, and the payload is 36
        // bytes.
        Bytes p(12 + sps->size() + pps->size());
        put32(p.data(), width);
        put32(p.data() + 4, height);
        put16(p.data() + 8, static_cast<std::uint16_t>(sps->size()));
        if (!sps->empty()) std::memcpy(p.data() + 10, sps->data(), sps->size());
        put16(p.data() + 10 + sps->size(), static_cast<std::uint16_t>(pps->size()));
        if (!pps->empty()) std::memcpy(p.data() + 12 + sps->size(), pps->data(), pps->size());
        VANTLE_TRY(journal.append_record_locked(JournalRecord::Params, p, true));
        // Remembered only after the append succeeded; after an error return the next frame still
        // sees a difference and tries the P record again.
        journal.last_params_ = SessionJournal::Params{*sps, *pps, width, height};
    }

    // Layout: pts (8), source time (8), duration (4), keyframe flag (1), segment number (4),
    // offset (8), length (4), 37 bytes in all. A missing source time is stored as -1.
    std::uint8_t f[37];
    put64(f, static_cast<std::uint64_t>(frame.pts_ms));
    put64(f + 8, static_cast<std::uint64_t>(frame.source_ms.value_or(-1)));
    // Clamped rather than cut: 5000000000 ms becomes 4294967295, where a plain cast would leave
    // 705032704.
    put32(f + 16, frame.duration_ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(frame.duration_ms));
    f[20] = frame.keyframe ? 1 : 0;
    put32(f + 21, static_cast<std::uint32_t>(place.segment->number));
    put64(f + 25, place.offset);
    put32(f + 33, place.length);
    VANTLE_TRY(journal.append_record_locked(JournalRecord::Frame, f, false));
    return place;
}

Result<SpillRef> journal_spill_chunk(SessionJournal& journal, std::span<const std::int16_t> samples,
                                     std::int64_t start_ms, std::optional<SessionJournal::AudioFormat> format) {
    // At 2 bytes a sample, 2^31 samples make 2^32 bytes, one more than the record's 32-bit length
    // can hold.
    if (samples.size() >= (std::uint64_t(1) << 31)) return Err("record over 4 GB");
    // The conversion runs before the lock, which the writer shares.
    auto bytes = std::make_shared<Bytes>(samples.size() * 2);
    // The cast keeps the two's complement bits, so a sample of -2 is stored as FE FF.
    for (std::size_t i = 0; i < samples.size(); ++i) put16(bytes->data() + 2 * i, static_cast<std::uint16_t>(samples[i]));
    // The view stays valid when the pointer is moved into the queue below, because the vector
    // itself does not move.
    const std::span<const std::uint8_t> view(*bytes);

    auto lk = journal.hold();
    // Sound has no keyframes to wait for, so the segment can change in front of any chunk.
    if (journal.spill_.rotation_due()) VANTLE_TRY(journal.rotate_locked());
    auto appended = journal.queue_locked(SharedBytes(std::move(bytes)), view);
    if (!appended.ok()) return appended;
    const SpillRef place = std::move(appended).value();
    if (!journal.has_file_ || journal.failed() || !format) return place;

    // Before the first A record last_audio_ is empty and differs from every known format, so the
    // first described chunk writes one.
    if (journal.last_audio_ != format) {
        std::uint8_t a[6];
        put32(a, format->sample_rate);
        put16(a + 4, format->channels);
        VANTLE_TRY(journal.append_record_locked(JournalRecord::AudioFormat, a, true));
        journal.last_audio_ = format;
    }
    // Layout: start time (8), segment number (4), offset (8), length (4), 24 bytes in all.
    std::uint8_t c[24];
    put64(c, static_cast<std::uint64_t>(start_ms));
    put32(c + 8, static_cast<std::uint32_t>(place.segment->number));
    put64(c + 12, place.offset);
    put32(c + 20, place.length);
    VANTLE_TRY(journal.append_record_locked(JournalRecord::Chunk, c, true));
    return place;
}

Status journal_extend_last_frame(SessionJournal& journal, std::uint64_t ms) {
    std::uint8_t x[8];
    put64(x, ms);
    return journal_append_record(journal, JournalRecord::Extend, x, true);
}

// The record has no payload, so it takes 7 bytes. The remembered parameters and sound format stay,
// so later F and C records still rely on the P or A record written before the reset.
Status journal_reset(SessionJournal& journal) {
    return journal_append_record(journal, JournalRecord::Reset, {}, true);
}

}  // namespace vantle
