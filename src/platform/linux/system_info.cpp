#include "platform/system_info.h"

#include <sched.h>
#include <unistd.h>

namespace vantle::platform {

namespace {

class LinuxSystemInfo final : public SystemInfo {
public:
    std::uint32_t self_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
    std::uint32_t parent_pid() const override { return static_cast<std::uint32_t>(::getppid()); }
    std::optional<unsigned> available_processors() const override {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
        const int n = CPU_COUNT(&set);
        if (n <= 0) return std::nullopt;
        return static_cast<unsigned>(n);
    }
};

}  // namespace

std::shared_ptr<SystemInfo> system_info() {
    static const std::shared_ptr<SystemInfo> info = std::make_shared<LinuxSystemInfo>();
    return info;
}

}  // namespace vantle::platform
