#include "platform/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/folders.h"
#include "core/log.h"
#include "hotkeys/shortcut.h"
#include "hotkeys/slots.h"
#include "platform/linux/desktop_machine.h"
#include "platform/sim/machine.h"

namespace vantle::platform {

namespace {

std::mutex g_mu;
std::shared_ptr<const Platform> g_platform;

// The keyboard and mouse bindings the event tap may keep from the game, as the tap's
// grabs need them. Read from the slots' binding words, which take no lock.
std::vector<x11::HeldKey> bound_keys() {
    std::vector<x11::HeldKey> out;
    for (std::size_t slot = 0; slot < hotkeys::SLOT_COUNT; ++slot) {
        if (!hotkeys::slot_may_hold_back(slot)) continue;
        const std::uint32_t word = hotkeys::slot_binding(slot).load(std::memory_order_acquire);
        const auto kind = static_cast<hotkeys::HotkeyKind>(hotkeys::binding_kind(word));
        if (word == 0 || (kind != hotkeys::HotkeyKind::Key && kind != hotkeys::HotkeyKind::Mouse)) continue;
        const x11::HeldKey key{hotkeys::binding_code(word), hotkeys::binding_modifiers(word),
                               kind == hotkeys::HotkeyKind::Mouse};
        if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
    }
    return out;
}

// VANTLE_PLATFORM: "sim" or "desktop"; by default the simulated machine in test-recorder
// mode and the desktop otherwise.
bool desktop_chosen() {
    const char* v = std::getenv("VANTLE_PLATFORM");
    const bool sandbox = test_recorder_root().has_value();
    if (v && std::strcmp(v, "desktop") == 0) return true;
    if (v && std::strcmp(v, "sim") == 0) return false;
    if (v && *v)
        write_log_line(std::string("platform: VANTLE_PLATFORM=") + v + " is neither sim nor desktop; using " +
                       (sandbox ? "sim" : "desktop"));
    return !sandbox;
}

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

void start_platform() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (!desktop_chosen()) {
            sim::start_machine();
            return;
        }
        write_log_line("platform: desktop machine");
        install_platform(linux_desktop::make_desktop_machine(linux_desktop::DesktopOptions{&bound_keys}));
    });
}

void install_platform(std::shared_ptr<const Platform> platform) {
    std::lock_guard lk(g_mu);
    g_platform = std::move(platform);
}

}  // namespace vantle::platform
