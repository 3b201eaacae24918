// Facts about the running program and the machine it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantle::platform {

// What a bug report tells about the machine. Texts are empty and counts 0 where the
// system does not say.
struct MachineFacts {
    std::string os_name;         // the kernel's name ("Linux")
    std::string kernel_release;  // "6.1.0-18-amd64"
    std::string arch;            // the machine's architecture ("x86_64", "aarch64")
    std::string os_version;      // the distribution's version ("12")
    std::string os_pretty_name;  // "Debian GNU/Linux 12 (bookworm)"
    std::string cpu_brand;       // the first processor's model name
    unsigned cpu_count = 0;      // processors the system lists
    std::uint64_t ram_total_bytes = 0;
    std::uint64_t ram_available_bytes = 0;
    std::string model;           // the machine's product name
    std::string executable;      // this program's path
};

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // This process's id.
    virtual std::uint32_t self_pid() const = 0;
    // The id of the process that started this one (1 once it was re-parented to init).
    virtual std::uint32_t parent_pid() const = 0;
    // The processors this process may run on, or none when that cannot be read.
    virtual std::optional<unsigned> available_processors() const = 0;
    // Read afresh on every call (no child programs); none known by default.
    virtual MachineFacts machine_facts() const { return {}; }
};

// The real answers of this machine.
std::shared_ptr<SystemInfo> system_info();

}  // namespace vantle::platform
