/*
 * Collects facts about this process and its machine from system calls and from the small text
 * files Linux keeps in /proc, /sys and /etc. Each source is read on its own, so one that fails
 * costs only the fields it feeds. The text helpers cut values out of the files' lines, and the
 * class fills a fresh result with them on each call. It keeps no state, so one instance serves all
 * callers.
 */
#include "platform/system_info.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

namespace vantle::platform {

namespace {

std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n");
    // Blank text must leave here: substr would throw on npos.
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

// A small text file of /proc, /sys or /etc; empty when it cannot be read.
std::string small_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string out;
    // The loop goes by gcount, since the last, short read sets the fail bit yet still brings
    // bytes. Text past 1 MiB is cut off.
    char buf[4096];
    while (out.size() < (1u << 20) && in.read(buf, sizeof buf).gcount() > 0) out.append(buf, static_cast<std::size_t>(in.gcount()));
    return out;
}

// `KEY=value` of os-release, with its quotes taken off.
std::string os_release_value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The size test keeps the index in range, and the '=' test stops a key VERSION from
        // matching VERSION_ID=12.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
        std::string v = trimmed(std::string_view(line).substr(key.size() + 1));
        // One matching pair comes off ("12" in quotes, size 4, gives 12); a lone quote stays, and
        // backslash escapes are not undone.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return v;
    }
    return {};
}

// "<key> : value" lines of /proc/cpuinfo and "Key: n kB" lines of /proc/meminfo.
std::string colon_value(std::string_view line) {
    const auto c = line.find(':');
    return c == std::string_view::npos ? std::string() : trimmed(line.substr(c + 1));
}

class LinuxSystemInfo final : public SystemInfo {
public:
    std::uint32_t self_pid() const override { return static_cast<std::uint32_t>(::getpid()); }
    std::uint32_t parent_pid() const override { return static_cast<std::uint32_t>(::getppid()); }
    std::optional<unsigned> available_processors() const override {
        cpu_set_t set;
        CPU_ZERO(&set);
        // Pid 0 means the calling thread, so a restricted affinity gives fewer than the machine
        // has.
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
        const int n = CPU_COUNT(&set);
        if (n <= 0) return std::nullopt;
        return static_cast<unsigned>(n);
    }

    MachineFacts machine_facts() const override {
        MachineFacts f;
        struct utsname u {};
        if (::uname(&u) == 0) {
            f.os_name = u.sysname;
            f.kernel_release = u.release;
            f.arch = u.machine;
        }
        std::string release = small_file("/etc/os-release");
        if (release.empty()) release = small_file("/usr/lib/os-release");
        f.os_version = os_release_value(release, "VERSION_ID");
        f.os_pretty_name = os_release_value(release, "PRETTY_NAME");

        std::istringstream cpu(small_file("/proc/cpuinfo"));
        std::string line;
        while (std::getline(cpu, line)) {
            if (line.rfind("processor", 0) == 0) ++f.cpu_count;
            else if (f.cpu_brand.empty() && line.rfind("model name", 0) == 0) f.cpu_brand = colon_value(line);
        }
        // Some architectures list no "processor" lines.
        if (f.cpu_count == 0) {
            const long n = ::sysconf(_SC_NPROCESSORS_CONF);
            if (n > 0) f.cpu_count = static_cast<unsigned>(n);
        }
        std::istringstream mem(small_file("/proc/meminfo"));
        while (std::getline(mem, line)) {
            // strtoull stops at the unit: "16384 kB" gives 16384 * 1024 = 16777216 bytes; no
            // digits give 0.
            const auto kib = [&] { return std::strtoull(colon_value(line).c_str(), nullptr, 10) * 1024; };
            if (line.rfind("MemTotal:", 0) == 0) f.ram_total_bytes = kib();
            else if (line.rfind("MemAvailable:", 0) == 0) f.ram_available_bytes = kib();
        }
        f.model = trimmed(small_file("/sys/class/dmi/id/product_name"));

        char exe[4096];
        // readlink writes no terminator, so the length it returns bounds the copy.
        const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) f.executable.assign(exe, static_cast<std::size_t>(n));
        return f;
    }
};

}  // namespace

std::shared_ptr<SystemInfo> system_info() {
    // Initialised once, even when threads race to the first call.
    static const std::shared_ptr<SystemInfo> info = std::make_shared<LinuxSystemInfo>();
    return info;
}

}  // namespace vantle::platform
