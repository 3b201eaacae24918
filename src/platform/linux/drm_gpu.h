// This machine's GPU clients from the kernel's DRM statistics (/proc/<pid>/fdinfo): one
// accelerator whose children are the open DRM clients; none without a GPU.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/gpu.h"

namespace vantle::platform {

// Where the statistics are read: the process folder and the DRM device folder (a
// test points them at a fixture tree), and the clock that times drivers that count
// engine cycles instead of nanoseconds (none: the system's).
struct DrmSources {
    std::filesystem::path proc = "/proc";
    std::filesystem::path dri = "/dev/dri";
    std::shared_ptr<Clock> clock;
};

std::shared_ptr<GpuRegistry> drm_gpu_registry(DrmSources sources = {});

}  // namespace vantle::platform
