/*
 * A thread exchanges a regular file and a FIFO between two names until stop joins it, puts the
 * file back and releases a waiting reader.
 */
#include "platform/linux/swapped_pipe.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vantle::testing {

SwappedPipe::SwappedPipe(std::filesystem::path path, const std::string& text)
    : path_(std::move(path)), other_(path_.string() + ".pipe") {
    write_file(path_, text);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    if (::mkfifo(other_.c_str(), 0700) != 0) {
        ADD_FAILURE() << "no pipe at " << other_;
        return;
    }
    // The exchange is atomic, so neither name is ever absent.
    swapper_ = std::thread([this] {
        while (!stop_.load()) (void)::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    });
}

SwappedPipe::~SwappedPipe() { stop(); }

void SwappedPipe::release() const {
    for (const auto& p : {path_, other_}) {
        // Non-blocking, the open fails at once on a pipe without a reader; the regular file is
        // opened and closed unchanged.
        const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
}

void SwappedPipe::stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop.
    if (!swapper_.joinable()) return;
    stop_.store(true);
    swapper_.join();
    struct stat st {};
    // An odd number of swaps leaves the pipe at path_; one more restores the file.
    if (::stat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
        (void)::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
    release();
}

}  // namespace vantle::testing
