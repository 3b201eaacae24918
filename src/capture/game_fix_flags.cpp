/*
 * Holds one replaceable lookup behind a mutex; each query copies it under the lock and calls the
 * copy unlocked, so a lookup may itself call back in here.
 */
#include "capture/game_fix_flags.h"

#include <mutex>

namespace vantle::capture {

namespace {
std::mutex g_mu;
std::function<bool(std::string_view)> g_lookup;
}  // namespace

void set_game_fix_lookup(std::function<bool(std::string_view)> lookup) {
    std::lock_guard lk(g_mu);
    g_lookup = std::move(lookup);
}

bool game_fix_on(std::string_view flag) {
    std::function<bool(std::string_view)> lookup;
    {
        std::lock_guard lk(g_mu);
        lookup = g_lookup;
    }
    return lookup ? lookup(flag) : true;
}

}  // namespace vantle::capture
