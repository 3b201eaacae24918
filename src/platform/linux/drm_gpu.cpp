// Per-process GPU time from the kernel's DRM client statistics: every open DRM file
// (/proc/<pid>/fd/* leading to /dev/dri/*) lists its engines' busy time in
// /proc/<pid>/fdinfo/<fd> as `drm-engine-<name>: <ns> ns`, or (xe) as busy cycles against
// the GPU's total cycles, `drm-cycles-<name>` and `drm-total-cycles-<name>`, which are
// turned into time by their busy share between two readings. Each DRM client becomes one
// child entry of a single accelerator, shaped as the registry's entries are, so the
// daemon's GPU reader needs nothing of its own. A machine without a GPU has none.
#include "platform/linux/drm_gpu.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace vantle::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kDrmService = 1;

bool has_gpu(const fs::path& dri) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dri, ec)) {
        const std::string n = e.path().filename().string();
        if (n.rfind("renderD", 0) == 0 || n.rfind("card", 0) == 0) return true;
    }
    return false;
}

std::vector<pid_t> pids(const fs::path& proc) {
    std::vector<pid_t> out;
    DIR* d = opendir(proc.c_str());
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

std::string process_name(const fs::path& proc, pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink(proc / std::to_string(pid) / "exe", ec);
    if (!ec) return exe.filename().string();
    std::ifstream comm(proc / std::to_string(pid) / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class DrmGpu final : public GpuRegistry {
public:
    explicit DrmGpu(DrmSources sources) : src_(std::move(sources)) {}

    std::optional<std::vector<GpuService>> matching_services(std::string_view class_name) const override {
        std::vector<GpuService> out;
        if (class_name == kAcceleratorClass && has_gpu(src_.dri)) out.push_back(GpuService{kDrmService, std::string("drm")});
        return out;
    }

    std::optional<std::vector<GpuRegistryEntry>> child_entries(std::uint64_t service) const override {
        if (service != kDrmService) return std::nullopt;
        std::vector<GpuRegistryEntry> out;
        std::set<std::pair<std::string, std::uint64_t>> seen_client;  // (device, client): shared files count once
        const Clock::MonoTime now = clock_->now();
        std::lock_guard lk(mu_);  // one reading at a time: the cycle counters' state
        ++pass_;
        for (pid_t pid : pids(src_.proc)) {
            std::error_code ec;
            std::string name;
            for (const auto& fd : fs::directory_iterator(src_.proc / std::to_string(pid) / "fd", ec)) {
                std::error_code lec;
                const auto target = fs::read_symlink(fd.path(), lec);
                if (lec || target.native().rfind("/dev/dri/", 0) != 0) continue;
                std::ifstream info(src_.proc / std::to_string(pid) / "fdinfo" / fd.path().filename());
                std::string line, device;
                std::optional<std::uint64_t> client;
                std::uint64_t busy = 0;
                bool engines = false;
                // Engines that count busy cycles against the GPU's total cycles (xe),
                // and engines that give nanoseconds (their cycles, if any, are not needed).
                std::map<std::string, std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> cycles;
                std::set<std::string> timed;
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
                            timed.insert(key.substr(11));
                        }
                    } else if (key.rfind("drm-cycles-", 0) == 0) {
                        std::uint64_t n = 0;
                        if (value >> n) cycles[key.substr(11)].first = n;
                    } else if (key.rfind("drm-total-cycles-", 0) == 0) {
                        std::uint64_t n = 0;
                        if (value >> n) cycles[key.substr(17)].second = n;
                    }
                }
                if (!client || !seen_client.insert({device, *client}).second) continue;
                for (const auto& [engine, counts] : cycles) {
                    if (timed.count(engine) || !counts.first || !counts.second) continue;
                    busy += cycle_time(CycleKey{pid, device, *client, engine}, *counts.first, *counts.second, now);
                    engines = true;
                }
                if (!engines) continue;
                if (name.empty()) name = process_name(src_.proc, pid);
                GpuRegistryEntry e;
                e.entry_id = (std::uint64_t(static_cast<std::uint32_t>(pid)) << 32) ^ *client;
                e.properties = json::Json{
                    {kUserClientCreator, fmt::format("pid {}, {}", pid, name)},
                    {kAppUsage, json::Json::array({json::Json{{kAccumulatedGpuTime, busy}}})}};
                out.push_back(std::move(e));
            }
        }
        // Engines of clients that closed are forgotten.
        std::erase_if(cycle_state_, [&](const auto& kv) { return kv.second.pass != pass_; });
        return out;
    }

private:
    struct CycleKey {
        pid_t pid = 0;
        std::string device;
        std::uint64_t client = 0;
        std::string engine;
        auto operator<=>(const CycleKey&) const = default;
    };
    struct CycleState {
        std::uint64_t busy = 0, total = 0;
        Clock::MonoTime at{};
        std::uint64_t ns = 0;  // the busy time so far
        std::uint64_t pass = 0;
    };

    // An engine that counts cycles: its busy share of the GPU's cycles between two
    // readings, times the time between them, added up from the first reading on (mu_
    // held). Counters that went back (a client number used again) start over.
    std::uint64_t cycle_time(const CycleKey& key, std::uint64_t busy, std::uint64_t total, Clock::MonoTime now) const {
        auto [it, fresh] = cycle_state_.try_emplace(key);
        CycleState& st = it->second;
        if (!fresh && busy >= st.busy && total > st.total && now > st.at) {
            const auto elapsed = static_cast<std::uint64_t>(std::chrono::nanoseconds(now - st.at).count());
            // (A group of engines may be busy for more cycles than the GPU counted.)
            const double share = static_cast<double>(busy - st.busy) / static_cast<double>(total - st.total);
            st.ns += static_cast<std::uint64_t>(share * static_cast<double>(elapsed) + 0.5);
        } else if (!fresh && (busy < st.busy || total < st.total)) {
            st.ns = 0;
        }
        if (fresh || total != st.total || busy != st.busy) {
            st.busy = busy;
            st.total = total;
            st.at = now;
        }
        st.pass = pass_;
        return st.ns;
    }

    DrmSources src_;
    std::shared_ptr<Clock> clock_ = src_.clock ? src_.clock : system_clock();
    mutable std::mutex mu_;
    mutable std::map<CycleKey, CycleState> cycle_state_;
    mutable std::uint64_t pass_ = 0;
};

}  // namespace

std::shared_ptr<GpuRegistry> drm_gpu_registry(DrmSources sources) { return std::make_shared<DrmGpu>(std::move(sources)); }

}  // namespace vantle::platform
