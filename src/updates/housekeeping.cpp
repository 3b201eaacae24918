/*
 * Keeps the folder of the running executable in order. One path replaces Vantle-Uninstall.exe with
 * the setup program when the recorded version is not this program's; the other deletes a fixed
 * list of outdated files. The functions without an argument find the folder and pass it to their
 * `_in` twins, which do the work on whatever folder they are given. Problems are written out as
 * lines and not returned to the caller.
 */
#include "updates/housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "core/log.h"
#include "platform/processes.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kInstalledTextMax = 4096;

std::optional<fs::path> executable_folder() {
    auto exe = platform::current_executable();
    if (!exe.ok() || !exe->has_parent_path()) return std::nullopt;
    return exe->parent_path();
}

// A regular file (links followed) and its size.
std::optional<std::uint64_t> regular_size_of(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool exists_following_links(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Copies `from` over `to` through a temporary file in the same folder and a rename, so
// the target is never half-written and a link at the target is replaced, not followed.
Status copy_file_replacing(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err(errno_text(errno));
    // The temporary file sits beside the target because rename works only within one file system.
    // mkostemp overwrites the X's in `tmp`, which from then on names the real file.
    std::string tmp = to.string() + ".XXXXXX";
    const int out = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (out < 0) {
        // Saved first, as close may change errno.
        const int err = errno;
        ::close(in);
        return Err(errno_text(err));
    }
    int err = 0;
    char buf[65536];
    while (err == 0) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        // A read broken off by a signal is repeated; 0 bytes means the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        if (const auto w = write_all(out, buf, static_cast<std::size_t>(n)); !w.ok()) err = w.error;
    }
    // mkostemp creates the file for its owner alone and not executable, so the mode has to be set.
    if (err == 0 && ::fchmod(out, 0755) != 0) err = errno;
    // The content goes to disk before the rename, so a crash does not leave the target's name on
    // an empty or partial file.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    if (::close(out) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), to.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return Err(errno_text(err));
    }
    return Ok();
}

}  // namespace

void refresh_uninstaller_in(const fs::path& dir) {
    const fs::path setup = dir / "updater" / "Vantle-Setup.exe";
    const fs::path installed = dir / "updater" / "installed.txt";
    const fs::path uninstaller = dir / "Vantle-Uninstall.exe";
    if (!regular_size_of(setup)) return;
    // installed.txt names the version the uninstaller was last copied for. It is written after a
    // successful copy, so a failed one is tried again on the next call.
    if (auto text = read_small_file(installed, kInstalledTextMax);
        text.ok() && text::is_valid_utf8(*text) && text::trim(*text) == PROGRAM_VERSION)
        return;
    if (auto copied = copy_file_replacing(setup, uninstaller); !copied.ok()) {
        write_stderr_line(fmt::format("[vantle/updater] could not refresh {}: {}",
                                      uninstaller.string(), copied.error()));
        return;
    }
    (void)write_file_atomic(installed, PROGRAM_VERSION);
    write_stderr_line(fmt::format("[vantle/updater] refreshed Vantle-Uninstall.exe to {}",
                                  PROGRAM_VERSION));
}

void refresh_uninstaller() {
    if (auto dir = executable_folder()) refresh_uninstaller_in(*dir);
}

void stale_install_cleanup_in(const fs::path& dir) {
    const fs::path binaries = dir / "binaries";
    std::vector<fs::path> candidates = {binaries / "ffprobe.exe", dir / "vantle-app.exe"};
    // The older encoder names go only once the current one is in place.
    if (exists_following_links(binaries / "VantleEncoder.exe")) {
        candidates.push_back(binaries / "ffmpeg.exe");
        candidates.push_back(binaries / "vantle-encoder.exe");
    }
    std::uint64_t total = 0;
    for (const auto& path : candidates) {
        // The size is read now because it is gone after unlink. Missing files and folders are
        // passed over without a log line.
        const auto size = regular_size_of(path);
        if (!size) continue;
        if (::unlink(path.c_str()) != 0) {
            write_log_line(
                fmt::format("cleanup: could not remove {}: {}", path.string(), errno_text(errno)));
            continue;
        }
        write_log_line(fmt::format("cleanup: removed stale {}", path.string()));
        total += *size;
    }
    if (total == 0) return;
    // Whole units, rounded down: 3,500,000 bytes are reported as 3 MB and 900,000 as 0 MB.
    const std::uint64_t mb = total / 1'048'576;
    write_stderr_line(fmt::format("[vantle/cleanup] reclaimed {} MB of stale install files", mb));
    write_log_line(fmt::format("cleanup: reclaimed {} MB", mb));
}

void stale_install_cleanup() {
    if (auto dir = executable_folder()) stale_install_cleanup_in(*dir);
}

}  // namespace vantle
