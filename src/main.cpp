#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "daemon/daemon.h"

int main(int argc, char** argv) {
    // Writes to a closed stdout or a dead child's pipe must fail, not kill the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    const int status = vantle::program_main(argc, argv);
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached worker threads may still run: end without static destructors.
    ::_exit(status);
}
