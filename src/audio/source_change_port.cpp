/*
 * Hands device reports to whichever two callbacks are installed, dropping them while none is.
 */
#include "audio/source_change_port.h"

#include <atomic>
#include <chrono>

namespace vantle::audio {

namespace {

using DeviceLost = void (*)(std::uint8_t, std::uint64_t);
using DeviceListChanged = void (*)(std::uint64_t);

std::atomic<DeviceLost> g_device_lost{nullptr};
std::atomic<DeviceListChanged> g_device_list_changed{nullptr};

}  // namespace

std::uint64_t reopen_clock_ms(platform::Clock::MonoTime t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Times before the clock's epoch also give 1; 1500 ms gives 1501.
    return ms < 0 ? 1 : static_cast<std::uint64_t>(ms) + 1;
}

void install_source_change_port(SourceChangePort port) {
    g_device_lost.store(port.device_lost);
    g_device_list_changed.store(port.device_list_changed);
}

void report_device_lost(std::uint8_t sources, std::uint64_t now_ms) {
    // Loaded once into a local, so that a port removed meanwhile cannot turn the checked pointer
    // null before the call.
    if (const DeviceLost f = g_device_lost.load()) f(sources, now_ms);
}

void report_device_list_changed(std::uint64_t now_ms) {
    if (const DeviceListChanged f = g_device_list_changed.load()) f(now_ms);
}

}  // namespace vantle::audio
