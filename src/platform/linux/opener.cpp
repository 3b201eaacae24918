/*
 * Hands a link or path to the desktop through xdg-open, with its standard streams tied to null.
 * Both public calls start it the same way; one returns at once, the other waits for a limited time
 * to learn how it ended.
 */
#include "platform/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/child_job.h"
#include "platform/paths.h"

namespace vantle::platform {

namespace {

Result<Child> start_opener(const std::string& target) {
    // A leading dash would be read by xdg-open as an option.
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

}  // namespace

Status open_externally(const std::string& target) {
    auto child = start_opener(target);
    if (!child) return Err(child.error());
    // Dropped unwaited: the reaper collects it when the desktop's handler returns.
    return Ok();
}

Status open_and_wait(const std::string& target, std::chrono::milliseconds bound) {
    // Taken before the start, so launching counts against the bound.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto child = start_opener(target);
    if (!child) return Err("open: " + child.error());
    auto ended = child->wait_until(deadline);
    if (!ended) return Err("open: " + ended.error());
    // No exit status by the deadline counts as success.
    if (*ended && !(*ended)->success()) return Err("open exited with " + (*ended)->describe());
    return Ok();
}

}  // namespace vantle::platform
