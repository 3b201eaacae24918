#include "platform/platform.h"

#include <mutex>

#include "platform/sim/machine.h"

namespace vantle::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<const Platform> g_platform;

}  // namespace

std::shared_ptr<const Platform> current_platform() {
    {
        std::lock_guard lk(g_mu);
        if (g_platform) return g_platform;
    }
    // Nothing installed yet: this program's simulated machine (it installs itself).
    sim::start_machine();
    std::lock_guard lk(g_mu);
    return g_platform;
}

void start_platform() { sim::start_machine(); }

void install_platform(std::shared_ptr<const Platform> platform) {
    std::lock_guard lk(g_mu);
    g_platform = std::move(platform);
}

}  // namespace vantle::platform
