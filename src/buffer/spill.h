// Spill sessions and segment files: where the long buffer's frame and sound bytes go on
// disk, and how long they stay there.
//
// Per clip folder, the hidden buffer folder ".vantle-buffer" holds one spill session
// folder per spilled stream ("<pid>-<counter>"), and each of those holds numbered
// segment files ("00000000.seg", ...) and, while a session recording runs, the
// stream's "session.journal" (journal.h).
//
// Lifetimes are reference counts: a frame or sound chunk whose bytes were spilled keeps
// its `SpillSegment`, which keeps its `SpillSession`. The last reference to a segment
// deletes its file; the last reference to a session deletes its journal and removes its
// folder (and the buffer folder) when empty.
//
// Writing never costs a system call per payload: `spill_append` only queues the bytes
// (sharing them, no copy for shared buffers). A stream's spill state is either
// synchronous (the bytes are handed to the system in one call when the stream's journal
// flushes, at a rotation, once a second on the next append, or when much is waiting) or
// deferred, once the spill writer adopted its journal (spill_writer.h): then appends
// never write at all, and the writer thread hands the waiting bytes to the system. In
// both modes segment bytes reach the file before the journal bytes that name them.
// Until then, and for good when a write failed, readers get the bytes from memory
// (`spill_read_range`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <sys/uio.h>

#include "buffer/frame.h"
#include "buffer/journal_reader.h"
#include "platform/clock.h"
#include "util/result.h"

namespace vantle {

inline constexpr const char* kBufferFolderName = ".vantle-buffer";
inline constexpr const char* kJournalFileName = "session.journal";
// A buffer closes its open segment, in front of the next keyframe (video) or chunk
// (sound), once it holds this much.
inline constexpr std::uint64_t kSegmentRotateBytes = std::uint64_t(1) << 24;
// No folder or segment is created on a clip drive with less free space than this.
inline constexpr std::uint64_t kSpillFloorBytes = std::uint64_t(1) << 31;
// Waiting segment bytes are written out early once this much has gathered.
inline constexpr std::uint64_t kSpillWriteOutBytes = std::uint64_t(8) << 20;
// A deferred stream whose bytes waiting for the writer reached this much (the clip
// drive stopped keeping up: 20 s of 100 Mbit/s video) refuses further appends, so that
// the buffer goes back to memory instead of growing without bound.
inline constexpr std::uint64_t kSpillBacklogBytes = std::uint64_t(256) << 20;
inline constexpr const char* kSpillBacklogText = "the clip drive cannot keep up";

// What the spill files ask of the machine; tests replace either part.
struct SpillEnv {
    // The monotonic clock of write-outs and journal flushes; null: the system clock.
    std::shared_ptr<const platform::Clock> clock;
    // Free bytes on the volume of a path (none: unknown); null: `free_disk_bytes`.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
    // Creating a spill session first prunes the leftovers of dead runs. The buffers turn
    // it off: they create under their locks, and the daemon prunes at start-up instead.
    bool prune_first = true;
};

struct SpillReadCache;

// A mutex for the short hand-offs between a buffer's thread, the spill writer and
// readers: it spins a little before it sleeps, because the holder is about to let go
// and a sleeping waiter would cost the holder a system call to wake it.
class SpillMutex {
public:
    void lock() {
        for (int i = 0; i < 200; ++i) {
            if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    std::mutex mu_;
};

// The environment with the system's parts filled in where none were given.
SpillEnv spill_env_or_default(SpillEnv env);

// One spill session folder. Shared by the stream's spill state and every segment.
struct SpillSession {
    SpillSession(std::filesystem::path folder, bool registered, std::uint64_t owner);
    // Registered: its registry entries go and its journal is deleted. Then the folder,
    // and the buffer folder holding it, are removed when empty. Errors are ignored.
    ~SpillSession();
    SpillSession(const SpillSession&) = delete;
    SpillSession& operator=(const SpillSession&) = delete;

    const std::filesystem::path folder;
    std::atomic<std::uint64_t> next_segment{0};
    // The folder carries a journal and was entered in the spill registry.
    const bool registered;
    // The session id it was registered under (0 when not registered).
    const std::uint64_t owner;
};

// One segment file. Shared by the spill state's open-segment slot and by every frame
// or chunk whose bytes lie in it.
struct SpillSegment {
    // `bytes_on_disk`: a segment made for a file that already exists (recovery).
    SpillSegment(std::filesystem::path path, std::uint64_t number, std::shared_ptr<SpillSession> session,
                 std::uint64_t bytes_on_disk = 0);
    // With a session: deletes the file and takes its bytes off `spilled_bytes()`.
    // Without one the file is left alone.
    ~SpillSegment();
    SpillSegment(const SpillSegment&) = delete;
    SpillSegment& operator=(const SpillSegment&) = delete;

    const std::filesystem::path path;
    // Bytes appended, written out or not.
    std::atomic<std::uint64_t> bytes{0};
    const std::uint64_t number;
    const std::shared_ptr<SpillSession> session;

    // Bytes handed to the system; the rest still wait in memory.
    std::uint64_t written() const { return written_.load(std::memory_order_acquire); }

private:
    friend class SpillState;
    friend Status spill_read_range(SpillReadCache&, const SpillRef&, Bytes&);

    struct Piece {
        SharedBytes owner;  // keeps `data` alive
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    // Lists the waiting pieces into `iov`, as far as byte `upto` of the segment (a
    // piece's end). Called under `tail_mu_`.
    void list_tail(std::vector<iovec>& iov, std::uint64_t upto) const;
    // `done` bytes from the front of the tail reached the file.
    void commit(std::uint64_t done);

    // Guards `tail_` against readers and the writer.
    mutable SpillMutex tail_mu_;
    std::atomic<std::uint64_t> written_{0};
    // The bytes from `written_` on, in order.
    std::vector<Piece> tail_;
    // Deferred mode, touched by the writer thread only: a write to this file failed,
    // so nothing more is written to it (its waiting bytes stay in memory).
    bool write_stopped_ = false;
};

// The on-disk side of one spilled stream: the session, the open segment with its file,
// and the bytes waiting to be written. Used only under its buffer's lock (and, once
// deferred, by the spill writer through its journal).
class SpillState {
public:
    // Waiting bytes are written out by `append` once a second has passed since the
    // last write-out (or when 8 MiB wait), and by the journal's flushes.
    SpillState(std::shared_ptr<SpillSession> session, SpillEnv env);
    // Writes the waiting bytes out (errors ignored) and closes the file.
    ~SpillState();
    SpillState(const SpillState&) = delete;
    SpillState& operator=(const SpillState&) = delete;

    const std::shared_ptr<SpillSession>& session() const { return session_; }
    const std::shared_ptr<SpillSegment>& open_segment() const { return segment_; }
    // Bytes appended to the open segment (0 when none is open).
    std::uint64_t open_bytes() const { return open_bytes_; }
    // The open segment holds at least 16 MiB: the buffer closes it in front of the
    // next keyframe or chunk.
    bool rotation_due() const { return segment_ && open_bytes_ >= kSegmentRotateBytes; }
    // Set once a segment write failed (sticky): the journal must not flush after it.
    // Deferred: set when the failure is reported to the caller (its next append).
    bool write_failed() const { return write_failed_; }
    // The failed write's text.
    const std::string& write_error() const { return write_error_; }
    const SpillEnv& env() const { return env_; }
    platform::Clock::MonoTime now() const { return env_.clock->now(); }
    // The spill writer adopted this stream: appends only queue.
    bool deferred() const { return deferred_; }

    // Appends one payload at the end of the open segment, opening the next one first
    // when none is open. Shared bytes are queued without a copy. Deferred: fails with
    // the text of a write the writer could not make since the last append (once), or
    // with "the clip drive cannot keep up" when too much waits for the writer.
    Result<SpillRef> append(SharedBytes bytes);
    Result<SpillRef> append(std::span<const std::uint8_t> bytes);
    // Hands the open segment's waiting bytes to the system in one call. A failure
    // closes the segment (its unwritten bytes stay readable from memory). Deferred:
    // asks the writer to do so soon.
    Status write_out();
    // Rotation: writes out, closes the file and drops the open-segment slot. Deferred:
    // the writer finishes and closes the file.
    Status close_segment();

private:
    friend class SessionJournal;
    friend struct SpillWriterAccess;

    // A rotated segment that the writer still has to finish and close.
    struct Closed {
        std::shared_ptr<SpillSegment> segment;
        int fd = -1;
    };

    // Deferred: locks the hand-off to the writer; synchronous: locks nothing.
    std::unique_lock<SpillMutex> hold() const {
        return deferred_ ? std::unique_lock<SpillMutex>(mu_) : std::unique_lock<SpillMutex>();
    }
    Result<SpillRef> append_locked(SharedBytes owner, std::span<const std::uint8_t> bytes);
    Status write_out_locked();
    Status close_segment_locked();
    Status open_next_segment();
    void drop_segment();
    // Deferred, caller's side: a write the writer could not make, reported once.
    Status take_fault();
    // Deferred: the stream reached a flush point; wakes the writer.
    void mark_due();

    // Writer's side. `snapshot` (under `mu_`) takes the rotated segments and notes how
    // far the open segment reaches; `write_snapshot` (without the lock) writes them,
    // in order, and returns the first failure's text.
    void snapshot();
    std::optional<std::string> write_snapshot();
    // A write of the writer failed: reported to the caller's next append.
    void post_fault(const std::string& text);

    std::shared_ptr<SpillSession> session_;
    SpillEnv env_;
    std::shared_ptr<SpillSegment> segment_;
    int fd_ = -1;
    std::uint64_t open_bytes_ = 0;
    bool write_failed_ = false;
    std::string write_error_;
    platform::Clock::MonoTime last_write_out_;
    std::vector<iovec> iov_;  // reused by the write-outs

    // Deferred mode. `mu_` guards `segment_` and `fd_` against the writer's reads,
    // `closed_`, `fault_` and the journal's waiting bytes.
    bool deferred_ = false;
    mutable SpillMutex mu_;
    std::vector<Closed> closed_;
    std::optional<std::string> fault_;
    std::atomic<bool> due_{false};
    // Appended bytes the writer has not handed to the system yet.
    std::atomic<std::uint64_t> backlog_{0};
    std::uint64_t since_due_ = 0;  // caller's: bytes appended since the last flush point
    // The writer's copy of what the last snapshot took.
    std::vector<Closed> w_closed_;
    std::shared_ptr<SpillSegment> w_open_;
    int w_open_fd_ = -1;
    std::uint64_t w_open_upto_ = 0;
};

// Writes one payload: the spill state's entry point.
inline Result<SpillRef> spill_append(SpillState& state, SharedBytes bytes) {
    return state.append(std::move(bytes));
}
inline Result<SpillRef> spill_append(SpillState& state, std::span<const std::uint8_t> bytes) {
    return state.append(bytes);
}

// Reading spilled bytes back. The cache keeps the last segment's file open across the
// reads of one clip; it belongs to one reader and one thread.
struct SpillReadCache {
    SpillReadCache() = default;
    ~SpillReadCache();
    SpillReadCache(const SpillReadCache&) = delete;
    SpillReadCache& operator=(const SpillReadCache&) = delete;

    std::shared_ptr<SpillSegment> segment;
    int fd = -1;
};
// Reads exactly `place.length` bytes at `place.offset` into `out` (resized to that),
// from the file and from the bytes still waiting in memory. Errors: the system's text;
// "failed to fill whole buffer" when the segment holds fewer bytes.
Status spill_read_range(SpillReadCache& cache, const SpillRef& place, Bytes& out);

// Spilled frames whose bytes lie back to back in one segment file, all of them written
// to it already: the file (its descriptor the cache's, valid until the cache's next
// use), where they start, how many bytes and how many frames.
struct SpillFileRun {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::size_t frames = 0;
};
// The run that starts with the first of `frames`; none when that frame is not spilled,
// its bytes are still (in part) in memory, or the file cannot be opened (reading it
// tells why).
std::optional<SpillFileRun> spill_file_run(SpillReadCache& cache, std::span<const BufferedFrame> frames);

// ---------------------------------------------------------------------------------
// Process-wide state.

// The value the next spill session folder is named with.
std::atomic<std::uint64_t>& spill_session_counter();

// Creates a new spill session folder "<pid>-<counter>" in the buffer folder. A folder of
// that name that already exists (left by a crashed run whose process id this daemon
// got again) is never reused: the next counter value is taken instead.
Result<std::filesystem::path> create_spill_session_folder(const std::filesystem::path& buffer_folder);

// The spill registry: the journaled folders of this process that are still live.
void spill_registry_add(std::uint64_t owner, const std::filesystem::path& folder);
void spill_registry_remove_folder(const std::filesystem::path& folder);
std::vector<std::pair<std::uint64_t, std::filesystem::path>> spill_registry_snapshot();

// A session recording ended normally: its journals stop being recoverable. Nothing
// happens for id 0. The segments stay until memory lets go of them.
void journal_finish_sessions(std::uint64_t session_id);

// ---------------------------------------------------------------------------------
// Pruning leftovers of dead processes.

// The subfolders of a buffer folder named "<pid>-..." (an optional "+" before the
// digits; the pid fits 32 bits) whose process is neither this one nor running.
std::vector<std::filesystem::path> orphan_spill_folders(const std::filesystem::path& buffer_folder);

// What the unfinished-session listing and the recovery add to the prune. Until they
// are installed, every orphan whose journal has a readable header and was written less
// than 7 days ago is kept.
struct SpillPruneHooks {
    // The orphans that an unfinished session or a running recovery or discard needs.
    std::function<std::vector<std::filesystem::path>(const std::vector<std::filesystem::path>& orphans)> keep;
    // Forgets the cached summary of a folder about to be deleted.
    std::function<void(const std::filesystem::path& folder)> forget;
};
void set_spill_prune_hooks(SpillPruneHooks hooks);

// Removes the orphaned folders of a buffer folder that nothing can use any more: not
// kept by the hooks, and not a journal of a newer format written in the last 7 days.
// The buffer folder itself stays.
void spill_sessions_prune(const std::filesystem::path& buffer_folder);

}  // namespace vantle
