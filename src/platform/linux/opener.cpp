#include "platform/opener.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "core/child_job.h"
#include "platform/paths.h"
#include "util/fd_io.h"

namespace vantle::platform {

namespace {

Result<Child> start_opener(const std::string& target) {
    if (target.empty() || target.front() == '-') return Err("Nothing to open.");
    const auto opener = program_on_path("xdg-open");
    if (!opener) return Err("No program to open links was found (xdg-open).");
    return ChildCommand(*opener)
        .arg(target)
        .set_stdin(ChildStdio::null())
        .set_stdout(ChildStdio::null())
        .set_stderr(ChildStdio::null())
        .spawn();
}

// How the child ended, or none while it still runs at `deadline`.
Result<std::optional<ChildExit>> wait_until(Child& child, std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    while (true) {
        auto ended = child.try_wait();
        if (!ended.ok() || *ended) return ended;
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) return std::optional<ChildExit>();
        if (child.exit_fd() >= 0) {
            pollfd p{child.exit_fd(), POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count() + 1, 60'000)));
            if (n < 0 && errno != EINTR) return Err(errno_text(errno));
        } else {
            std::this_thread::sleep_for(std::min(left, milliseconds(10)));
        }
    }
}

}  // namespace

Status open_externally(const std::string& target) {
    auto child = start_opener(target);
    if (!child) return Err(child.error());
    // Dropped unwaited: the reaper collects it when the desktop's handler returns.
    return Ok();
}

Status open_and_wait(const std::string& target, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto child = start_opener(target);
    if (!child) return Err("open: " + child.error());
    auto ended = wait_until(*child, deadline);
    if (!ended) return Err("open: " + ended.error());
    if (*ended && !(*ended)->success()) return Err("open exited with " + (*ended)->describe());
    return Ok();
}

}  // namespace vantle::platform
