/*
 * Keeps on disk a locked list of the temporary files each running save may leave, and at the next
 * start deletes what the lists of dead saves name. The constructor writes the paths into a record
 * and holds an flock on it; the destructor unlinks the record and closes the descriptor. Clean-up
 * tries the same lock without waiting, and getting it shows that no running save holds the record.
 * The two halves meet only through the records folder, the lock and the `.part` ending.
 */
#include "pipeline/passing_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include "core/folders.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// A record still being written ends in this; the finished one is renamed to drop it.
constexpr std::string_view kRecordPart = ".part";

// Keeps the record names of two saves in one process apart even when the clock gives both the same
// reading.
std::atomic<std::uint64_t> g_passing_records{0};

// The passing names a save gives its files ("<stem>.cam__tmp.mp4" ends in "__tmp.mp4").
bool has_passing_suffix(const fs::path& p) {
    const std::string name = p.filename().string();
    for (std::string_view suffix : {"__video.mp4", "__tmp.mp4", "__faststart.mp4"})
        if (name.ends_with(suffix)) return true;
    return false;
}

// Checks a recorded name against the disk before deleting. `lstat` looks at a link itself, which
// is neither a regular file nor a directory, so links end in the plain return.
void remove_left_entry(const fs::path& p, const fs::path& mux_folder) {
    if (!p.is_absolute()) return;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return;
    std::error_code ec;
    // A job folder must sit directly in `mux`: `<work>/mux/a` goes, while `<work>/mux` itself and
    // `<work>/mux/a/b` stay.
    if (S_ISREG(st.st_mode) && has_passing_suffix(p)) {
        fs::remove(p, ec);
    } else if (S_ISDIR(st.st_mode) && !mux_folder.empty() && p.parent_path() == mux_folder) {
        fs::remove_all(p, ec);  // links inside are removed, never followed
    } else {
        return;
    }
    if (ec)
        write_log_line(fmt::format("save: could not remove {}, left by a save that did not finish: {}", p.string(),
                                   ec.message()));
    else
        write_log_line("save: removed " + p.string() + ", left by a save that did not finish");
}

}  // namespace

fs::path passing_files_records_folder() {
    auto config = config_dir_path();
    if (!config.ok()) return {};
    return *config / "unfinished-saves";
}

PassingFiles::PassingFiles(const std::vector<fs::path>& paths) {
    const fs::path folder = passing_files_records_folder();
    if (folder.empty() || !create_private_dirs(folder).ok()) return;
    std::string body;
    for (const auto& p : paths) {
        std::error_code ec;
        // Stored as absolute because the next start may have another working directory, and the
        // removal skips relative names.
        const fs::path a = fs::absolute(p, ec);
        body += (ec ? p : a).native();
        // A POSIX path can hold a newline but no NUL, so this separator needs no escaping.
        body.push_back('\0');
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const fs::path record = folder / fmt::format("{}-{}-{}", ::getpid(), ++g_passing_records, ns);
    fs::path part = record;
    part += kRecordPart;
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        write_log_line("save: could not note the passing files of this save: " + errno_text(errno));
        return;
    }
    // The lock says the save runs; the system drops it when the daemon ends, however it ends.
    const bool noted = ::flock(fd, LOCK_EX) == 0 && write_all(fd, body).ok() &&
                       ::rename(part.c_str(), record.c_str()) == 0;
    // The lock and the text are in place before the rename, so other processes see a record under
    // its final name only when it is written and locked.
    if (!noted) {
        write_log_line("save: could not note the passing files of this save: " + errno_text(errno));
        ::unlink(part.c_str());
        ::close(fd);
        return;
    }
    // Set last: after an early return `fd_` is still -1 and the destructor has nothing to undo.
    record_ = record;
    fd_ = fd;
}

PassingFiles::~PassingFiles() {
    // The name goes while the lock is still held, so a clean-up in another process cannot take the
    // record in between.
    if (fd_ < 0) return;
    ::unlink(record_.c_str());
    ::close(fd_);
}

void remove_unfinished_save_files_in(const fs::path& records, const fs::path& work_folder) {
    std::error_code ec;
    fs::directory_iterator it(records, ec);
    if (ec) return;
    const fs::path mux_folder = work_folder.empty() ? fs::path() : work_folder / "mux";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path record = it->path();
        // O_NONBLOCK keeps a FIFO in the folder from stalling the start-up; the `fstat` below then
        // passes over everything that is not a regular file.
        const int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // A record locked by a save that still runs (in this daemon or another one) stays.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        // A record cut short while being written names nothing: its save had not begun.
        if (!record.filename().string().ends_with(kRecordPart)) {
            if (auto body = read_small_file(record, 1 << 20); body.ok()) {
                for (std::string_view name : text::split(*body, '\0'))
                    if (!name.empty()) remove_left_entry(fs::path(std::string(name)), mux_folder);
            }
        }
        ::unlink(record.c_str());
        ::close(fd);
        if (ec) break;
    }
}

void remove_unfinished_save_files() {
    const fs::path records = passing_files_records_folder();
    if (records.empty()) return;
    auto work = work_dir();
    // An empty work folder turns off the removal of mux job folders; passing files beside the
    // clips are still removed.
    remove_unfinished_save_files_in(records, work.ok() ? *work : fs::path());
}

namespace passing_files_testing {
void abandon(PassingFiles& files) {
    // With `fd_` back at -1 the destructor returns early and leaves the record for the clean-up to
    // find.
    if (files.fd_ < 0) return;
    ::close(files.fd_);
    files.fd_ = -1;
}
}  // namespace passing_files_testing

}  // namespace vantle
