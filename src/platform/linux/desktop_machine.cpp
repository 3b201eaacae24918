#include "platform/linux/desktop_machine.h"

#include "core/folders.h"
#include "platform/linux/desktop_sound.h"
#include "platform/linux/drm_gpu.h"

namespace vantle::platform::linux_desktop {

std::shared_ptr<Platform> make_desktop_machine(DesktopOptions options) {
    auto p = std::make_shared<Platform>();
    p->processes = system_process_table();
    p->system = system_info();
    p->clock = system_clock();
    auto x = x11::make_facilities(p->processes, p->system, std::move(options.held_keys));
    p->displays = std::move(x.displays);
    p->windows = std::move(x.windows);
    p->screen_capture = std::move(x.screen_capture);
    p->event_taps = std::move(x.event_taps);
    p->capture_backend = x.missing.empty() ? "x11" : "none";
    p->gpu = drm_gpu_registry();
    // The three sound members: the sound server's, or none (one start-up line says which).
    fill_desktop_sound(*p);
    // A test recorder never signs in: it does not even look for the session's keyring.
    if (!test_recorder_root()) p->keyring = secret_service_store();
    return p;
}

}  // namespace vantle::platform::linux_desktop
