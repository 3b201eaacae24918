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
// (sharing them, no copy for shared buffers); they are handed to the system in one call
// when the stream's journal flushes (always before the journal's own bytes, so the
// journal never names bytes that the segment files do not hold), at a rotation, once a
// second on the next append, or when much is waiting. Until then, and for
// good when a write failed, readers get the bytes from memory (`spill_read_range`).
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

// What the spill files ask of the machine; tests replace either part.
struct SpillEnv {
    // The monotonic clock of write-outs and journal flushes; null: the system clock.
    std::shared_ptr<const platform::Clock> clock;
    // Free bytes on the volume of a path (none: unknown); null: `free_disk_bytes`.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes;
};

struct SpillReadCache;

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
    // Guards `tail_` against readers; only the owning spill state changes it.
    mutable std::mutex tail_mu_;
    std::atomic<std::uint64_t> written_{0};
    // The bytes from `written_` on, in order.
    std::vector<Piece> tail_;
};

// The on-disk side of one spilled stream: the session, the open segment with its file,
// and the bytes waiting to be written. Used only under its buffer's lock.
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
    bool write_failed() const { return write_failed_; }
    // The failed write's text.
    const std::string& write_error() const { return write_error_; }
    const SpillEnv& env() const { return env_; }
    platform::Clock::MonoTime now() const { return env_.clock->now(); }

    // Appends one payload at the end of the open segment, opening the next one first
    // when none is open. Shared bytes are queued without a copy.
    Result<SpillRef> append(SharedBytes bytes);
    Result<SpillRef> append(std::span<const std::uint8_t> bytes);
    // Hands the open segment's waiting bytes to the system in one call. A failure
    // closes the segment (its unwritten bytes stay readable from memory).
    Status write_out();
    // Rotation: writes out, closes the file and drops the open-segment slot.
    Status close_segment();

private:
    Result<SpillRef> append_piece(SharedBytes owner, std::span<const std::uint8_t> bytes);
    Status open_next_segment();
    void drop_segment();

    std::shared_ptr<SpillSession> session_;
    SpillEnv env_;
    std::shared_ptr<SpillSegment> segment_;
    int fd_ = -1;
    std::uint64_t open_bytes_ = 0;
    std::uint64_t waiting_ = 0;
    bool write_failed_ = false;
    std::string write_error_;
    platform::Clock::MonoTime last_write_out_;
    std::vector<iovec> iov_;  // reused by write_out
};

// Writes one payload (spec'd entry point of the spill state).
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
