// This machine's GPU clients from the kernel's DRM statistics (/proc/<pid>/fdinfo): one
// accelerator whose children are the open DRM clients; none without a GPU.
#pragma once

#include <memory>

#include "platform/gpu.h"

namespace vantle::platform {

std::shared_ptr<GpuRegistry> drm_gpu_registry();

}  // namespace vantle::platform
