// Facts about the running program and the machine it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace vantle::platform {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // This process's id.
    virtual std::uint32_t self_pid() const = 0;
    // The id of the process that started this one (1 once it was re-parented to init).
    virtual std::uint32_t parent_pid() const = 0;
    // The processors this process may run on, or none when that cannot be read.
    virtual std::optional<unsigned> available_processors() const = 0;
};

// The real answers of this machine.
std::shared_ptr<SystemInfo> system_info();

}  // namespace vantle::platform
