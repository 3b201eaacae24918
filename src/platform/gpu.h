// The GPU accelerators' registry: every accelerator service has one child entry per
// client connection, and each child reports the accumulated GPU time of its client and
// the process that opened it.
//
// A child's properties come as a dictionary of loosely typed values, exactly as the
// registry hands them over: a key may be missing or hold a value of another kind, and
// the daemon's reader decides what to make of that. A dictionary is a JSON object here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace vantle::platform {

// The service class every GPU accelerator matches.
inline constexpr const char* kAcceleratorClass = "IOAccelerator";

// Keys of a client entry's properties.
inline constexpr const char* kUserClientCreator = "IOUserClientCreator";  // "pid <n>, <name>"
inline constexpr const char* kAppUsage = "AppUsage";                      // list of dictionaries
inline constexpr const char* kAccumulatedGpuTime = "accumulatedGPUTime";  // nanoseconds

// One matched service.
struct GpuService {
    std::uint64_t handle = 0;               // names the service in later calls
    std::optional<std::string> class_name;  // none when it cannot be read
};

// One child entry of a service.
struct GpuRegistryEntry {
    std::optional<std::uint64_t> entry_id;  // none when it cannot be read
    json::Json properties = json::Json::object();
};

class GpuRegistry {
public:
    virtual ~GpuRegistry() = default;
    // The services matching the class, or none when the lookup fails.
    virtual std::optional<std::vector<GpuService>> matching_services(std::string_view class_name) const = 0;
    // The children of a service in the service plane, or none when they cannot be
    // iterated.
    virtual std::optional<std::vector<GpuRegistryEntry>> child_entries(std::uint64_t service) const = 0;
};

}  // namespace vantle::platform
