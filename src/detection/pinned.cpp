/*
 * Turns a JSON argument into the shared pin and hands the re-detect flag to whoever takes it
 * first.
 */
#include "detection/pinned.h"

#include <optional>

namespace vantle::detection {

json::Json set_active_game(const json::Json* pid_argument) {
    std::optional<std::uint32_t> pid;
    if (pid_argument != nullptr && pid_argument->is_number_integer()) {
        if (pid_argument->is_number_unsigned()) {
            pid = static_cast<std::uint32_t>(pid_argument->get<std::uint64_t>());
        } else if (const auto v = pid_argument->get<std::int64_t>(); v >= 0) {
            pid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
        }
    }
    // The pin is stored before the flag is raised, so whoever takes the flag sees the new pin.
    pinned_game_pid.store(pid.value_or(0));
    redetect_requested.store(true);
    return json::Json{{"pinned", pid ? json::Json(*pid) : json::Json(nullptr)}};
}

// Reads and clears in one step, so no request is lost between.
bool take_redetect_request() { return redetect_requested.exchange(false); }

}  // namespace vantle::detection
