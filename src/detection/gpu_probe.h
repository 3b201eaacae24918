// The GPU load probe: samples the accumulated GPU time of every client connection of
// every GPU accelerator and turns the growth since the previous sample into each
// process's share of the time between the two samples.
//
// The capture supervisor opens one probe when it starts, samples it once per tick and
// hands the loads to game detection; without a probe detection ranks by windows alone.
// A probe belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform.h"

namespace vantle::capture {

// pid -> GPU load in percent of one sampling interval, summed over the process's
// client connections (so it can exceed 100). The capture supervisor names the same type.
using GpuLoads = std::unordered_map<std::uint32_t, double>;

struct ClientSample {
    std::string name;  // the creator's process name
    std::uint32_t pid = 0;
    std::uint64_t gpu_time = 0;  // accumulated GPU time (ns) at the previous sample
};

struct GpuProbe {
    std::shared_ptr<platform::GpuRegistry> registry;
    std::shared_ptr<platform::Clock> clock;
    std::vector<std::uint64_t> accelerators;
    std::unordered_map<std::uint64_t, ClientSample> clients;  // by registry entry id
    platform::Clock::MonoTime last_sample{};
};

// Opens the probe and primes it with a first sample; none when the machine has no
// accelerator or no client reports GPU time.
std::optional<GpuProbe> gpu_probe_open(const platform::Platform& p);
// The loads since the previous sample (empty on the first call after opening, and when
// no time has passed).
GpuLoads gpu_probe_sample(GpuProbe& probe);
// Lets go of the registry; the probe gives no loads afterwards.
void gpu_probe_close(GpuProbe& probe);

// The pid and process name of a creator text "pid <n>, <name>"; none unless it starts
// with "pid " followed by a decimal pid (an optional "+", not 0).
struct ClientCreator {
    std::uint32_t pid = 0;
    std::string name;
};
std::optional<ClientCreator> parse_client_creator(std::string_view text);

}  // namespace vantle::capture
