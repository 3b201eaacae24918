// The daemon from its entry to its exit: start-up in one fixed order, the command
// loop, and shutdown.
#pragma once

namespace vantle {

struct DaemonOptions {
    int in_fd = 0;
    int out_fd = 1;
};

// Start-up, the command loop and shutdown on the calling (main) thread; the process's
// exit status.
int run_daemon(const DaemonOptions& opts);

// The program entry: the Windows-only switches, then the daemon.
int program_main(int argc, char** argv);

// The webcam can be recorded on this platform (set at start-up).
bool webcam_available();

}  // namespace vantle
