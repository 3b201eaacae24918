/*
 * Queues stream payloads in memory, writes them to numbered segment files in batches, and reads
 * them back from whichever of the two places holds them. An append gives each payload an offset in
 * the open segment; a write-out lists the waiting pieces, writes them without holding the tail
 * lock, then commits what reached the file, so `written_` marks where the file ends and the tail
 * begins. In deferred mode the appending side only queues and sets flags, while the writer calls
 * `snapshot` under the lock and then `write_snapshot` without it; failures travel back through
 * `fault_`. Reference counts on segments and sessions decide when files and folders go, and a
 * process-wide registry tracks journaled folders. The last part finds and removes folders left by
 * processes that no longer run.
 */
#include "buffer/spill.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "buffer/replay_buffer.h"
#include "buffer/spill_writer.h"
#include "platform/disk_space.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kWriteOutEvery{1};
constexpr std::int64_t kNewerFormatKeepSeconds = 604800;  // 7 days

// The shift divides by 1048576 and rounds down: 1610612736 free bytes read as "only 1536 MB free".
std::string low_space_text(std::uint64_t free) {
    return fmt::format("only {} MB free on the clip drive", free >> 20);
}

// An unknown amount of free space passes, so a volume that cannot be measured does not stop
// spilling. Exactly `kSpillFloorBytes` still passes; one byte less is refused.
Status check_room(const SpillEnv& env, const fs::path& path) {
    const auto free = env.free_bytes(path);
    if (free && *free < kSpillFloorBytes) return Err(low_space_text(*free));
    return Ok();
}

// Resetting to -1 makes a second call on the same variable do nothing, which the destructors and
// failure paths here rely on.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A list of pairs and not a map, because one owner id can have several folders and
// `journal_finish_sessions` must find them all.
struct Registry {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, fs::path>> entries;
};
Registry& registry() {
    static Registry* r = new Registry;  // lives until the process ends
    return *r;
}

struct PruneHooks {
    std::mutex mu;
    SpillPruneHooks hooks;
};
PruneHooks& prune_hooks() {
    static PruneHooks* h = new PruneHooks;
    return *h;
}

}  // namespace

// ---------------------------------------------------------------------------------

SpillSession::SpillSession(fs::path folder_path, bool is_registered, std::uint64_t owner_id)
    : folder(std::move(folder_path)), registered(is_registered), owner(is_registered ? owner_id : 0) {}

SpillSession::~SpillSession() {
    if (registered) {
        // The entry goes before the journal does, so a registry snapshot taken from here on no
        // longer names a folder whose journal is disappearing.
        spill_registry_remove_folder(folder);
        ::unlink((folder / kJournalFileName).c_str());
    }
    // Both fail harmlessly while anything else is inside.
    ::rmdir(folder.c_str());
    ::rmdir(folder.parent_path().c_str());
}

// `bytes` and `written_` start equal and the tail is empty, so for an existing file every read
// within its size goes to the disk.
SpillSegment::SpillSegment(fs::path segment_path, std::uint64_t segment_number,
                           std::shared_ptr<SpillSession> owner_session, std::uint64_t bytes_on_disk)
    : path(std::move(segment_path)), bytes(bytes_on_disk), number(segment_number),
      session(std::move(owner_session)), written_(bytes_on_disk) {}

// The file is unlinked in the body, before the `session` member is released. If that was the
// session's last reference, its destructor then finds this file gone and can remove the folder.
SpillSegment::~SpillSegment() {
    if (!session) return;
    ::unlink(path.c_str());
    spilled_bytes().fetch_sub(bytes.load());
}

// ---------------------------------------------------------------------------------

SpillEnv spill_env_or_default(SpillEnv env) {
    if (!env.clock) env.clock = platform::system_clock();
    if (!env.free_bytes) env.free_bytes = [](const fs::path& p) { return free_disk_bytes(p.string()); };
    return env;
}

SpillState::SpillState(std::shared_ptr<SpillSession> session, SpillEnv env)
    : session_(std::move(session)), env_(spill_env_or_default(std::move(env))) {
    // Reads `env_.clock`, which `spill_env_or_default` has filled in by now, so a caller may pass
    // an environment without a clock.
    last_write_out_ = env_.clock->now();
}

SpillState::~SpillState() {
    // Deferred: the journal's last writer pass (on the writer thread) wrote out what
    // could be written; only the files are left to close.
    if (!deferred_ && segment_) (void)write_out_locked();
    for (auto& c : closed_) close_fd(c.fd);
    // A failed write-out just above has already closed this descriptor through `drop_segment` and
    // left -1, so it is not closed twice.
    close_fd(fd_);
    segment_.reset();
}

// Lists whole pieces only and starts at `written_`, the position of the first tail byte. The
// entries point at the payloads and not into `tail_`, so they stay valid when a later append makes
// the vector grow.
void SpillSegment::list_tail(std::vector<iovec>& iov, std::uint64_t upto) const {
    iov.clear();
    std::uint64_t pos = written_.load(std::memory_order_relaxed);
    for (const auto& p : tail_) {
        if (pos >= upto) break;
        iov.push_back(iovec{const_cast<std::uint8_t*>(p.data), p.size});
        pos += p.size;
    }
}

// `done` must not exceed the bytes in the tail. With waiting pieces of 100 and 50 bytes and `done`
// 120, the first piece is erased, the second moves on by 20 and keeps 30, and `written_` grows by
// 120. Both change under `tail_mu_`, so a reader holding that lock always finds the tail starting
// exactly at `written_`.
void SpillSegment::commit(std::uint64_t done) {
    std::lock_guard lk(tail_mu_);
    std::size_t idx = 0;
    for (std::uint64_t left = done; left > 0;) {
        Piece& p = tail_[idx];
        if (left >= p.size) {
            left -= p.size;
            ++idx;
        } else {
            p.data += left;
            p.size -= static_cast<std::size_t>(left);
            left = 0;
        }
    }
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(idx));
    written_.fetch_add(done, std::memory_order_release);
}

namespace {

// Writes the listed pieces in order, one call for up to IOV_MAX of them, going on after
// partial writes (`iov` is used up on the way). Returns the bytes written and, when not
// all were, the error's text.
std::pair<std::uint64_t, std::string> write_pieces(int fd, std::vector<iovec>& iov) {
    const auto w = writev_all(fd, iov.data(), iov.size());
    if (w.ok()) return {w.written, {}};
    // A short write without an error number still gets a text, because the callers take an empty
    // string to mean that everything was written.
    return {w.written, w.error != 0 ? errno_text(w.error) : std::string("failed to write whole buffer")};
}

}  // namespace

// Afterwards the next append opens a new segment. In deferred mode the descriptor moves into
// `closed_` with its segment and is not closed here, since the writer may be using it at this
// moment.
void SpillState::drop_segment() {
    if (deferred_) {
        // The writer still has to finish the file; it closes it.
        if (segment_) {
            closed_.push_back(Closed{std::move(segment_), fd_});
            mark_due();
        }
        fd_ = -1;
    } else {
        close_fd(fd_);
    }
    segment_.reset();
    open_bytes_ = 0;
}

Status SpillState::open_next_segment() {
    VANTLE_TRY(check_room(env_, session_->folder));
    // The number is used up even when the open fails, so a retry tries another name and the
    // numbering can have gaps. `O_EXCL` refuses a file that already exists, and the segment object
    // is made only after the open succeeds, so its destructor never unlinks a file that this call
    // did not create.
    const std::uint64_t n = session_->next_segment.fetch_add(1);
    fs::path path = session_->folder / segment_file_name(n);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return Err(errno_text(errno));
    segment_ = std::make_shared<SpillSegment>(std::move(path), n, session_);
    fd_ = fd;
    open_bytes_ = 0;
    // Restarts the one-second wait, so time spent with no segment open does not force a write-out
    // on the first append.
    last_write_out_ = now();
    return Ok();
}

Result<SpillRef> SpillState::append(SharedBytes bytes) {
    auto lk = hold();
    if (!bytes) return append_locked(nullptr, {});
    // The view is taken before the pointer is moved. The move hands over ownership only, so the
    // bytes stay where they are. A null pointer counts as an empty payload.
    const std::span<const std::uint8_t> view(*bytes);
    return append_locked(std::move(bytes), view);
}

Result<SpillRef> SpillState::append(std::span<const std::uint8_t> bytes) {
    // Tested before the copy, so an oversized payload is refused without allocating for it. The
    // limit comes from the 32-bit length in `SpillRef`.
    if (bytes.size() >= (std::uint64_t(1) << 32)) return Err("record over 4 GB");
    if (bytes.empty()) {
        auto lk = hold();
        return append_locked(nullptr, {});
    }
    // Copied before the lock, which the writer shares.
    auto copy = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    const std::span<const std::uint8_t> view(*copy);
    auto lk = hold();
    return append_locked(std::move(copy), view);
}

// The offset is the segment's size before this payload: after 100 bytes, a payload of 50 gets
// offset 100 and the next one 150. An empty payload gets a place of length 0 but still opens a
// segment when there is none. The caller must already hold the lock from `hold()`.
Result<SpillRef> SpillState::append_locked(SharedBytes owner, std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= (std::uint64_t(1) << 32)) return Err("record over 4 GB");
    if (deferred_) {
        VANTLE_TRY(take_fault());
        // Compared before this payload is added, so the backlog can pass the limit by one payload.
        // Nothing is queued on refusal, and appends work again once the writer has brought the
        // backlog down.
        if (backlog_.load(std::memory_order_relaxed) >= kSpillBacklogBytes) return Err(kSpillBacklogText);
    }
    // Must come after `take_fault`, which drops the open segment when it reports a failure.
    if (!segment_) VANTLE_TRY(open_next_segment());
    const std::uint64_t offset = open_bytes_;
    if (!bytes.empty()) {
        std::lock_guard lk(segment_->tail_mu_);
        segment_->tail_.push_back(SpillSegment::Piece{std::move(owner), bytes.data(), bytes.size()});
    }
    segment_->bytes.fetch_add(bytes.size(), std::memory_order_relaxed);
    open_bytes_ += bytes.size();
    spilled_bytes().fetch_add(bytes.size(), std::memory_order_relaxed);
    SpillRef place{segment_, offset, static_cast<std::uint32_t>(bytes.size())};
    if (deferred_) {
        backlog_.fetch_add(bytes.size(), std::memory_order_relaxed);
        since_due_ += bytes.size();
        const auto t = now();
        if (since_due_ >= kSpillWriteOutBytes || t - last_write_out_ >= kWriteOutEvery) {
            last_write_out_ = t;
            mark_due();
        }
        return place;
    }
    // The payload goes out with the rest (so a journal flush right after finds nothing
    // left to write). A failure closes the segment; what did not reach the file stays
    // readable from memory.
    const std::uint64_t waiting = open_bytes_ - segment_->written();
    if (waiting >= kSpillWriteOutBytes || now() - last_write_out_ >= kWriteOutEvery) VANTLE_TRY(write_out_locked());
    return place;
}

Status SpillState::write_out() {
    auto lk = hold();
    return write_out_locked();
}

Status SpillState::write_out_locked() {
    // Stamped before the outcome is known, so an idle or failed write-out also restarts the
    // one-second wait.
    last_write_out_ = now();
    if (deferred_) {
        // In this mode success means only that the writer was woken, not that the bytes are in the
        // file.
        VANTLE_TRY(take_fault());
        mark_due();
        return Ok();
    }
    if (!segment_ || open_bytes_ == segment_->written()) return Ok();
    {
        // The lock covers the listing and not the write, so readers of this segment do not wait
        // for the disk. The listed payloads stay alive because only `commit`, called after the
        // write, removes pieces from the tail.
        std::lock_guard lk(segment_->tail_mu_);
        segment_->list_tail(iov_, open_bytes_);
    }
    auto [done, error] = write_pieces(fd_, iov_);
    segment_->commit(done);
    if (error.empty()) return Ok();
    // The unwritten bytes stay readable from memory through the segment.
    write_failed_ = true;
    write_error_ = error;
    drop_segment();
    return Err(std::move(error));
}

Status SpillState::close_segment() {
    auto lk = hold();
    return close_segment_locked();
}

// The open-segment slot is empty afterwards even on an error, because both `take_fault` and a
// failed `write_out_locked` drop the segment themselves.
Status SpillState::close_segment_locked() {
    if (deferred_) VANTLE_TRY(take_fault());
    if (!segment_) return Ok();
    if (!deferred_) VANTLE_TRY(write_out_locked());
    drop_segment();
    return Ok();
}

// ---------------------------------------------------------------------------------
// Deferred mode.

Status SpillState::take_fault() {
    if (!fault_) return Ok();
    std::string text = std::move(*fault_);
    fault_.reset();
    // As a failed write of the synchronous mode: sticky, and the open segment goes (the
    // next append opens a new one).
    write_failed_ = true;
    write_error_ = text;
    drop_segment();
    return Err(std::move(text));
}

// The flag is set before the wake, so that a writer woken by it can already see that this stream
// is due.
void SpillState::mark_due() {
    since_due_ = 0;
    due_.store(true, std::memory_order_release);
    spill_writer_wake();
}

// The first failure not yet reported wins; later ones are discarded until `take_fault` has cleared
// it.
void SpillState::post_fault(const std::string& text) {
    if (!fault_) fault_ = text;
}

// Expects `w_closed_` to be empty, as `write_snapshot` leaves it, so the swap also empties
// `closed_` for the caller. The copied descriptor stays open after the lock is released: a
// rotation in the meantime only moves it to `closed_`, which waits for the next snapshot.
void SpillState::snapshot() {
    w_closed_.swap(closed_);
    w_open_ = segment_;
    w_open_fd_ = fd_;
    w_open_upto_ = open_bytes_;
}

std::optional<std::string> SpillState::write_snapshot() {
    std::optional<std::string> fault;
    auto write = [&](SpillSegment& seg, int fd, std::uint64_t upto) {
        if (seg.write_stopped_) return;
        {
            // Only the bytes the snapshot reached: appends made since are not named by
            // the journal bytes taken with it.
            std::lock_guard lk(seg.tail_mu_);
            seg.list_tail(iov_, upto);
        }
        if (iov_.empty()) return;
        auto [done, error] = write_pieces(fd, iov_);
        seg.commit(done);
        // Only bytes that reached the file are taken off here. When the open segment fails
        // part-way, its remainder stays in the backlog until the caller's `take_fault` rotates it
        // and a later pass meets it among the closed segments.
        backlog_.fetch_sub(done, std::memory_order_relaxed);
        if (error.empty()) return;
        seg.write_stopped_ = true;
        if (!fault) fault = std::move(error);
    };
    // Rotated segments first: their bytes were appended before the open segment's.
    // They no longer grow, so all they hold is listed.
    for (auto& c : w_closed_) {
        write(*c.segment, c.fd, std::numeric_limits<std::uint64_t>::max());
        // Also true for a segment that failed in an earlier pass while it was open. With 10 MiB
        // appended and 4 MiB written, the remaining 6 MiB leave the backlog here; otherwise they
        // would count towards `kSpillBacklogBytes` for the rest of the stream.
        if (c.segment->write_stopped_) {
            // What will never be written is no longer waiting for the writer.
            backlog_.fetch_sub(c.segment->bytes.load() - c.segment->written(), std::memory_order_relaxed);
        }
        close_fd(c.fd);
    }
    // May release the last reference to a segment, whose destructor then deletes the file on this
    // thread. The descriptors were closed in the loop above.
    w_closed_.clear();
    if (w_open_) write(*w_open_, w_open_fd_, w_open_upto_);
    w_open_.reset();
    w_open_fd_ = -1;
    return fault;
}

// ---------------------------------------------------------------------------------

SpillReadCache::~SpillReadCache() { close_fd(fd); }

namespace {

// The cache holds an open descriptor of the segment's file (errno when it cannot).
int open_into_cache(SpillReadCache& cache, const std::shared_ptr<SpillSegment>& segment) {
    // The cache's own reference keeps the segment alive, so an equal pointer means the same
    // segment and its file has not been deleted. A failed open leaves the cache empty, not
    // pointing at the previous file.
    if (cache.segment == segment && cache.fd >= 0) return 0;
    close_fd(cache.fd);
    cache.segment.reset();
    const int fd = ::open(segment->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    cache.fd = fd;
    cache.segment = segment;
    return 0;
}

}  // namespace

std::optional<SpillFileRun> spill_file_run(SpillReadCache& cache, std::span<const BufferedFrame> frames) {
    if (frames.empty() || frames[0].data || !frames[0].spill || !frames[0].spill->segment) return std::nullopt;
    const SpillRef& first = *frames[0].spill;
    // Read once for the whole run. The value only grows, so a stale one can shorten the run but
    // cannot include bytes that are still in memory.
    const std::uint64_t written = first.segment->written();
    if (first.offset > written || first.length > written - first.offset) return std::nullopt;
    SpillFileRun run{-1, first.offset, first.length, 1};
    for (; run.frames < frames.size(); ++run.frames) {
        const BufferedFrame& f = frames[run.frames];
        if (f.data || !f.spill || f.spill->segment != first.segment) break;
        const std::uint64_t end = run.offset + run.length;
        // `end` never passes `written`, so the subtraction cannot wrap. With 1000 bytes written
        // and frames of 600, 300 and 200 bytes back to back, the run stops at 900 with two frames,
        // since 200 is more than the 100 left.
        if (f.spill->offset != end || f.spill->length > written - end) break;
        run.length += f.spill->length;
    }
    // Opened last, so frames that do not qualify neither cost an open nor replace the cached file.
    if (open_into_cache(cache, first.segment) != 0) return std::nullopt;
    run.fd = cache.fd;
    return run;
}

Status spill_read_range(SpillReadCache& cache, const SpillRef& place, Bytes& out) {
    out.resize(place.length);
    // An empty payload reads back without a segment and without touching the file.
    if (place.length == 0) return Ok();
    if (!place.segment) return Err("failed to fill whole buffer");
    const SpillSegment& seg = *place.segment;
    const std::uint64_t begin = place.offset;
    // Keeps `begin + place.length` from wrapping to a small `end` that would pass the later range
    // checks.
    if (begin > std::numeric_limits<std::uint64_t>::max() - place.length) return Err("failed to fill whole buffer");
    const std::uint64_t end = begin + place.length;

    // The part still in memory: the pieces are taken (shared) under the lock and copied
    // after it, so that neither the appending thread nor the writer waits for the copy.
    struct Part {
        SharedBytes owner;
        const std::uint8_t* from;
        std::size_t size;
        std::uint64_t at;  // offset in `out`
    };
    std::vector<Part> parts;
    std::uint64_t written = 0;
    {
        // `written` and the tail must be read under one lock. Otherwise a commit in between could
        // move bytes to the file after the tail was examined, and the positions worked out from
        // `written` would be wrong.
        std::lock_guard lk(seg.tail_mu_);
        written = seg.written_.load(std::memory_order_acquire);
        if (end > written) {
            std::uint64_t pos = written;
            for (const auto& piece : seg.tail_) {
                const std::uint64_t p_end = pos + piece.size;
                // Cuts the piece to the wanted range. With 120 bytes written, tail pieces of 30
                // and 100 bytes, and a read of 100 bytes at offset 100, the parts are 30 bytes at
                // 20 in `out` and 50 bytes at 50. The first 20 bytes then come from the file.
                const std::uint64_t from = std::max(pos, begin), to = std::min(p_end, end);
                if (from < to)
                    parts.push_back(Part{piece.owner, piece.data + (from - pos), static_cast<std::size_t>(to - from),
                                         from - begin});
                pos = p_end;
                if (pos >= end) break;
            }
            if (pos < end) return Err("failed to fill whole buffer");
        }
    }
    // Each part shares ownership of its payload, so the bytes remain valid even if the writer has
    // since committed the piece and erased it from the tail.
    for (const auto& part : parts) std::memcpy(out.data() + part.at, part.from, part.size);
    if (begin >= written) return Ok();

    if (const int err = open_into_cache(cache, place.segment); err != 0) return Err(errno_text(err));
    // Uses the value seen under the lock. Bytes written out since then were already copied from
    // memory.
    const std::uint64_t file_end = std::min(end, written);
    std::uint64_t pos = begin;
    while (pos < file_end) {
        const ssize_t r = ::pread(cache.fd, out.data() + (pos - begin), static_cast<std::size_t>(file_end - pos),
                                  static_cast<off_t>(pos));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Err(errno_text(errno));
        // The file ends before the recorded size, for example because it was cut short. Returning
        // an error avoids both an endless loop and handing out a partly filled buffer.
        if (r == 0) return Err("failed to fill whole buffer");
        pos += static_cast<std::uint64_t>(r);
    }
    return Ok();
}

// ---------------------------------------------------------------------------------

std::atomic<std::uint64_t>& spill_session_counter() {
    static std::atomic<std::uint64_t> counter{0};
    return counter;
}

Result<fs::path> create_spill_session_folder(const fs::path& buffer_folder) {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    // A name that exists belongs to a run this one must not touch; a vanished buffer
    // folder (its last session was just released) is made again.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        // Every attempt takes a new counter value, also after the buffer folder was made again, so
        // a name that is taken is not tried twice. `mkdir` tests and creates in one step, so two
        // callers cannot both get the same folder.
        fs::path folder = buffer_folder / fmt::format("{}-{}", pid, spill_session_counter().fetch_add(1));
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        const int err = errno;
        if (err == EEXIST) continue;
        if (err == ENOENT) {
            std::error_code ec;
            fs::create_directories(buffer_folder, ec);
            if (ec) return Err(errno_text(ec.value()));
            continue;
        }
        return Err(errno_text(err));
    }
    return Err(errno_text(EEXIST));
}

void spill_registry_add(std::uint64_t owner, const fs::path& folder) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    r.entries.emplace_back(owner, folder);
}

void spill_registry_remove_folder(const fs::path& folder) {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    std::erase_if(r.entries, [&](const auto& e) { return e.second == folder; });
}

std::vector<std::pair<std::uint64_t, fs::path>> spill_registry_snapshot() {
    auto& r = registry();
    std::lock_guard lk(r.mu);
    return r.entries;
}

// The entries are taken out under the lock and the journals deleted after it, so other registry
// users do not wait for the disk. When such a session is released later, its destructor finds
// neither entry nor journal, which does no harm.
void journal_finish_sessions(std::uint64_t session_id) {
    if (session_id == 0) return;
    std::vector<fs::path> folders;
    {
        auto& r = registry();
        std::lock_guard lk(r.mu);
        for (auto it = r.entries.begin(); it != r.entries.end();) {
            if (it->first == session_id) {
                folders.push_back(std::move(it->second));
                it = r.entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& f : folders) ::unlink((f / kJournalFileName).c_str());
}

// ---------------------------------------------------------------------------------

namespace {

// Whether a process with this id may exist. Ids that cannot name one process (0, or
// beyond the signed range, which kill() would read as a process group) count as
// running or not running so that nothing is deleted by mistake.
bool process_running(std::uint32_t pid) {
    if (pid == 0) return true;
    if (pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    // Signal 0 delivers nothing and only checks that the process exists. `EPERM` means it exists
    // but belongs to another user, so it counts as running.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint32_t> folder_pid(const std::string& name) {
    const auto dash = name.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string_view digits(name.data(), dash);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // Ten digits are enough for any 32-bit id and cannot overflow the 64-bit sum. "1234-7" gives
    // 1234 and "+12-0" gives 12, while "-5" has no digits and "4294967296-0" is one past the
    // range, so both give none.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The journal was written less than 7 days ago, or its time lies in the future.
bool written_lately(const struct stat& st) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(now_wall().time_since_epoch())
                                 .count();
    return now - static_cast<std::int64_t>(st.st_mtim.tv_sec) < kNewerFormatKeepSeconds;
}

}  // namespace

std::vector<fs::path> orphan_spill_folders(const fs::path& buffer_folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(buffer_folder, ec);
    // A buffer folder that is missing or cannot be read has no orphans to report.
    if (ec) return out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    // An error while stepping ends the loop without throwing; the folders found so far are still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path& path = it->path();
        const auto pid = folder_pid(path.filename().string());
        if (pid && *pid != self && !process_running(*pid)) {
            std::error_code sec;
            // `symlink_status` does not follow links, so a symbolic link with a matching name is
            // left out and never handed to the removal.
            if (fs::symlink_status(path, sec).type() == fs::file_type::directory) out.push_back(path);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void set_spill_prune_hooks(SpillPruneHooks hooks) {
    auto& h = prune_hooks();
    std::lock_guard lk(h.mu);
    h.hooks = std::move(hooks);
}

void spill_sessions_prune(const fs::path& buffer_folder) {
    const std::vector<fs::path> orphans = orphan_spill_folders(buffer_folder);
    if (orphans.empty()) return;
    SpillPruneHooks hooks;
    {
        auto& h = prune_hooks();
        std::lock_guard lk(h.mu);
        // Copied so that the hooks run without the lock: they may take long, or install new hooks
        // themselves.
        hooks = h.hooks;
    }
    std::vector<fs::path> keep;
    if (hooks.keep) keep = hooks.keep(orphans);
    for (const auto& folder : orphans) {
        const fs::path journal = folder / kJournalFileName;
        struct stat st {};
        // A folder without a journal, or with one at least 7 days old, gets no protection from
        // this loop; only the `keep` hook can still save it.
        if (::stat(journal.c_str(), &st) != 0 || !written_lately(st)) continue;
        const JournalReadResult r = journal_read_header(journal);
        // A newer daemon's session stays for it; without the session listing, every
        // recent journal with a header stays too.
        if ((!r.ok() && r.error.newer_format) || (!hooks.keep && r.ok())) keep.push_back(folder);
    }
    for (const auto& folder : orphans) {
        // Compares whole paths, so the `keep` hook has to return them in the form in which it
        // received them.
        if (std::find(keep.begin(), keep.end(), folder) != keep.end()) continue;
        if (hooks.forget) hooks.forget(folder);
        std::error_code ec;
        // A failed removal is ignored here; what remains can be found again by a later prune.
        fs::remove_all(folder, ec);
    }
}

}  // namespace vantle
