#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "core/child_job.h"
#include "daemon/daemon.h"

// The start-up hook that turns this executable into a child guard lives in the core
// library; referring to it here keeps it linked in.
__attribute__((used)) static void (*const keep_guard_hook)() noexcept = &vantle::GUARD_HOOK;

int main(int argc, char** argv) {
    // Writes to a closed stdout or a dead child's pipe must fail, not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = vantle::program_main(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached worker threads may still run: end without static destructors.
    ::_exit(status);
}
