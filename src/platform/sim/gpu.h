// The simulated machine's GPU: accelerators whose client connections report GPU time
// counters that tests set or let run.
//
// A client belongs to a fixed pid (always listed) or to a process name (one client
// connection per running process of that name, like a process-bound window). Its
// counter is a base value plus, when a share is set, that share of the time the
// machine's clock has run since: a client at 40 % gains 0.4 s of GPU time per second.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/clock.h"
#include "platform/gpu.h"
#include "platform/processes.h"
#include "util/result.h"

namespace vantle::platform::sim {

struct GpuClientSpec {
    std::optional<std::uint32_t> pid;      // a fixed client of this pid ...
    std::optional<std::string> process;    // ... or one per running process of this name
    std::optional<std::string> name;       // the creator's process name (default: the process's)
    std::optional<std::string> creator;    // the creator text exactly as given
    std::optional<json::Json> properties;  // the whole property dictionary as given
    double percent = 0.0;                  // share of the clock's time it accrues
    std::uint64_t gpu_time_ns = 0;         // the counter's value now
    std::size_t accelerator = 0;           // index into the accelerators
};

// A scenario's "gpu" value: {"accelerators": [class name or null, ...], "clients": [...]}.
struct GpuScenario {
    std::optional<std::vector<std::optional<std::string>>> accelerators;
    std::vector<GpuClientSpec> clients;
};
Result<GpuScenario> gpu_scenario_from_json(const json::Json& value);

class SimGpu final : public GpuRegistry {
public:
    SimGpu(std::shared_ptr<ProcessTable> processes, std::shared_ptr<Clock> clock);

    // GpuRegistry.
    std::optional<std::vector<GpuService>> matching_services(std::string_view class_name) const override;
    std::optional<std::vector<GpuRegistryEntry>> child_entries(std::uint64_t service) const override;

    // The accelerators, by class name (a none name cannot be read); by default one.
    void set_accelerators(std::vector<std::optional<std::string>> class_names);
    // Adds a client; returns its number.
    std::uint64_t add_client(GpuClientSpec spec);
    bool remove_client(std::uint64_t client);
    bool set_gpu_time(std::uint64_t client, std::uint64_t ns);
    bool add_gpu_time(std::uint64_t client, std::uint64_t ns);
    bool set_percent(std::uint64_t client, double percent);
    void clear_clients();
    // Failures: the service lookup, or iterating one accelerator's children.
    void set_lookup_fails(bool fails);
    void set_children_fail(std::size_t accelerator, bool fails);
    // How often the registry was asked for children (all accelerators together).
    std::uint64_t child_queries() const;

    // Replaces the accelerators (when the scenario names them) and adds its clients.
    void apply(GpuScenario scenario);
    // Control requests: gpu.client, gpu.set, gpu.remove.
    Result<json::Json> control(const std::string& op, const json::Json& request);

private:
    struct Client {
        GpuClientSpec spec;
        Clock::MonoTime since{};
        std::map<std::uint32_t, std::uint64_t> entry_ids;  // bound pid -> entry id
    };
    std::uint64_t counter_locked(const Client& c, Clock::MonoTime now) const;
    void fold_locked(Client& c);

    std::shared_ptr<ProcessTable> processes_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::vector<std::optional<std::string>> accelerators_{std::string("SimAccelerator")};
    mutable std::map<std::uint64_t, Client> clients_;
    std::uint64_t next_client_ = 1;
    mutable std::uint64_t next_entry_ = 0x100000;
    bool lookup_fails_ = false;
    std::vector<bool> children_fail_;
    mutable std::uint64_t child_queries_ = 0;
};

// A client from its JSON form {"pid"|"process", "name", "creator", "properties",
// "percent", "gpu_time_ns", "accelerator"}.
Result<GpuClientSpec> gpu_client_from_json(const json::Json& v);

}  // namespace vantle::platform::sim
