/*
 * Wraps a process table so that processes lacking a given variable and value in their environment
 * disappear from it. Each query reads the environment from /proc afresh and keeps no cache, so the
 * answer follows processes as they start and end. The list is filtered after the inner table has
 * made it, while lookups of a single pid are checked before the inner table is asked.
 */
#include "platform/sim/process_scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace vantle::platform::sim {

namespace {

// Whether /proc/<pid>/environ holds `entry` as one whole NUL-terminated item. The
// environment is the one the process was started with; one that cannot be read (ended,
// another user's) is outside the scope.
bool environment_holds(pid_t pid, const std::string& entry) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    // Read in pieces until nothing more comes, since files under /proc do not report their length
    // in advance.
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string_view rest(text);
    while (!rest.empty()) {
        const auto end = rest.find('\0');
        const auto item = rest.substr(0, end);
        // Whole items are compared, so scope "t1" does not match a process whose value is "t12",
        // nor a variable whose name merely ends the same way.
        if (item == entry) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

class ScopedProcessTable final : public ProcessTable {
public:
    ScopedProcessTable(std::shared_ptr<ProcessTable> inner, std::string scope)
        : inner_(std::move(inner)), entry_(std::string(kProcessScopeVariable) + "=" + scope) {}

    std::vector<ProcessInfo> snapshot() const override {
        auto all = inner_->snapshot();
        // A process that ended after the inner snapshot was taken can no longer be read here, so
        // it is dropped too.
        std::erase_if(all, [&](const ProcessInfo& p) { return !environment_holds(p.pid, entry_); });
        return all;
    }
    std::optional<ProcessInfo> process(pid_t pid) const override {
        if (!environment_holds(pid, entry_)) return std::nullopt;
        return inner_->process(pid);
    }
    std::optional<std::vector<std::string>> arguments(pid_t pid) const override {
        if (!environment_holds(pid, entry_)) return std::nullopt;
        return inner_->arguments(pid);
    }

private:
    std::shared_ptr<ProcessTable> inner_;
    std::string entry_;
};

}  // namespace

std::shared_ptr<ProcessTable> scoped_process_table(std::shared_ptr<ProcessTable> inner, std::string scope) {
    return std::make_shared<ScopedProcessTable>(std::move(inner), std::move(scope));
}

std::shared_ptr<ProcessTable> sim_process_table() {
    const char* scope = std::getenv(kProcessScopeVariable);
    if (scope == nullptr || *scope == '\0') return system_process_table();
    return scoped_process_table(system_process_table(), scope);
}

}  // namespace vantle::platform::sim
