// Standard input while the daemon starts. The start may wait seconds on the desktop's
// servers (the X server, the sound server, the session bus); a `quit` that comes first
// must not wait for them. A thread watches the input during the start: a `quit` that is
// the first request is answered at once and ends the start. Any other first request (and
// everything behind it) is left for the command loop, which reads it in order once the
// start is over, as is the end of input.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/reply_writer.h"
#include "daemon/channel.h"
#include "util/threads.h"

namespace vantle {

class StartupInput {
public:
    // Starts watching `in_fd`; the answer to `quit` goes to `out`. Without a thread for
    // the watch, the command loop reads everything (a `quit` then waits for the start).
    StartupInput(int in_fd, std::shared_ptr<ReplyWriter> out);
    ~StartupInput();
    StartupInput(const StartupInput&) = delete;
    StartupInput& operator=(const StartupInput&) = delete;

    // A `quit` was taken: the start ends here. Its answer may still be on its way out
    // (standard output can be full): `finish` waits for it.
    bool quit() const;

    // The start is over and `daemon-ready` is to be written: false when a `quit` was
    // taken first. From a true answer on, a `quit` is no longer answered here but left
    // for the command loop, behind `daemon-ready`.
    bool close_start();

    // Runs a step that may wait on an outside server on a thread of its own, and waits
    // until it is done or a `quit` is taken: false for the `quit` (the step is left to
    // end with the process; it must own what it uses). Without a thread it runs here.
    bool run_step(std::function<void()> step);

    // Ends the watch (after the answer to a `quit` it took is written): the input for
    // the command loop, with the first request in front.
    LineReader finish();

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        // Set before the answer is written, so that no check that comes after the
        // quit was taken misses it.
        bool quit = false;
        // `daemon-ready` is on its way: a `quit` now belongs to the command loop.
        bool closed = false;
    };

    void watch();

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::shared_ptr<ReplyWriter> out_;
    LineReader reader_;
    int stop_[2] = {-1, -1};
    Thread watcher_;
};

}  // namespace vantle
