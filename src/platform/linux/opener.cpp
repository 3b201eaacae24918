#include "platform/opener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/child_job.h"

namespace vantle::platform {

namespace {

std::optional<std::filesystem::path> opener_on_path() {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / "xdg-open";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace

Status open_externally(const std::string& target) {
    if (target.empty() || target.front() == '-') return Err("Nothing to open.");
    const auto opener = opener_on_path();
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
