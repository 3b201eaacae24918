// Per-process GPU time from the kernel's DRM client statistics: every open DRM file
// (/proc/<pid>/fd/* leading to /dev/dri/*) lists its engines' busy time in
// /proc/<pid>/fdinfo/<fd> as `drm-engine-<name>: <ns> ns`. Each DRM client becomes one
// child entry of a single accelerator, shaped as the registry's entries are, so the
// daemon's GPU reader needs nothing of its own. A machine without a GPU has none.
#include "platform/linux/drm_gpu.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace vantle::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDrmService = 1;

bool has_gpu() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/dri", ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("renderD", 0) == 0 || n.rfind("card", 0) == 0) return true;
    }
    return false;
}

std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        pid_t pid = 0;
        const std::string_view n(e->d_name);
        auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), pid);
        if (ec == std::errc() && end == n.data() + n.size() && pid > 0) out.push_back(pid);
    }
    closedir(d);
    return out;
}

std::string process_name(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (!ec) return exe.filename().string();
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    return name;
}

class DrmGpu final : public GpuRegistry {
public:
    std::optional<std::vector<GpuService>> matching_services(std::string_view class_name) const override {
        std::vector<GpuService> out;
        if (class_name == kAcceleratorClass && has_gpu()) out.push_back(GpuService{kDrmService, std::string("drm")});
        return out;
    }

    std::optional<std::vector<GpuRegistryEntry>> child_entries(std::uint64_t service) const override {
        if (service != kDrmService) return std::nullopt;
        std::vector<GpuRegistryEntry> out;
        std::set<std::pair<std::string, std::uint64_t>> seen;  // (device, client): shared files count once
        for (pid_t pid : pids()) {
            std::error_code ec;
            std::string name;
            for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
                std::error_code lec;
                const auto target = fs::read_symlink(fd.path(), lec);
                if (lec || target.native().rfind("/dev/dri/", 0) != 0) continue;
                std::ifstream info(fmt::format("/proc/{}/fdinfo/{}", pid, fd.path().filename().string()));
                std::string line, device;
                std::optional<std::uint64_t> client;
                std::uint64_t busy = 0;
                bool engines = false;
                while (std::getline(info, line)) {
                    const auto colon = line.find(':');
                    if (colon == std::string::npos) continue;
                    const std::string key = line.substr(0, colon);
                    std::istringstream value(line.substr(colon + 1));
                    if (key == "drm-client-id") {
                        std::uint64_t id = 0;
                        if (value >> id) client = id;
                    } else if (key == "drm-pdev") {
                        value >> device;
                    } else if (key.rfind("drm-engine-", 0) == 0 && key.rfind("drm-engine-capacity-", 0) != 0) {
                        std::uint64_t ns = 0;
                        if (value >> ns) {
                            busy += ns;
                            engines = true;
                        }
                    }
                }
                if (!client || !engines || !seen.insert({device, *client}).second) continue;
                if (name.empty()) name = process_name(pid);
                GpuRegistryEntry e;
                e.entry_id = (std::uint64_t(static_cast<std::uint32_t>(pid)) << 32) ^ *client;
                e.properties = json::Json{
                    {kUserClientCreator, fmt::format("pid {}, {}", pid, name)},
                    {kAppUsage, json::Json::array({json::Json{{kAccumulatedGpuTime, busy}}})}};
                out.push_back(std::move(e));
            }
        }
        return out;
    }
};

}  // namespace

std::shared_ptr<GpuRegistry> drm_gpu_registry() { return std::make_shared<DrmGpu>(); }

}  // namespace vantle::platform
