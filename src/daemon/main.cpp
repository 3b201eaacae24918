#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "core/child_job.h"
#include "daemon/daemon.h"

// The start-up hook that turns this executable into a child guard lives in the core
// library; referring to it here keeps it linked in.
__attribute__((used)) static void (*const keep_guard_hook)() noexcept = &vantle::GUARD_HOOK;

namespace {

// A parent may start the daemon with standard input, output or error closed. Each closed
// one gets the null device, before anything else opens a descriptor: otherwise the first
// pipe or file of the start takes its number, and the command loop would read the
// start's own pipe, or replies would go into the log.
void keep_standard_descriptors_taken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open.
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            (void)::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_taken();
    // Writes to a closed stdout or a dead child's pipe must fail, not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = vantle::program_main(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached worker threads may still run: end without static destructors.
    ::_exit(status);
}
