#include "platform/opener.h"

#include "core/child_job.h"
#include "platform/paths.h"

namespace vantle::platform {

Status open_externally(const std::string& target) {
    if (target.empty() || target.front() == '-') return Err("Nothing to open.");
    const auto opener = program_on_path("xdg-open");
    if (!opener) return Err("No program to open links was found (xdg-open).");
    auto child = ChildCommand(*opener)
                     .arg(target)
                     .set_stdin(ChildStdio::null())
                     .set_stdout(ChildStdio::null())
                     .set_stderr(ChildStdio::null())
                     .spawn();
    if (!child) return Err(child.error());
    // Dropped unwaited: the reaper collects it when the desktop's handler returns.
    return Ok();
}

}  // namespace vantle::platform
