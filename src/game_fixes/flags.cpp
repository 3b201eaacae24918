/*
 * Answers flag and tunable questions from a replaceable lookup, or from the process-wide catalog
 * while none is set. One mutex guards both lookups, and setting an empty function brings the
 * catalog back.
 */
#include "game_fixes/flags.h"

#include <mutex>

#include "game_fixes/lookups.h"

namespace vantle::capture {

namespace {
std::mutex g_mu;
std::function<bool(std::string_view)> g_lookup;
std::function<std::optional<double>(std::string_view)> g_tunable;
}  // namespace

void set_game_fix_lookup(std::function<bool(std::string_view)> lookup) {
    std::lock_guard lk(g_mu);
    g_lookup = std::move(lookup);
}

bool game_fix_on(std::string_view flag) {
    std::function<bool(std::string_view)> lookup;
    {
        // The lookup is copied under the lock and called after its release, so it may itself call
        // the setters without deadlock.
        std::lock_guard lk(g_mu);
        lookup = g_lookup;
    }
    return lookup ? lookup(flag) : game_fixes::game_fix_lookup(flag);
}

void set_game_fix_tunable_lookup(std::function<std::optional<double>(std::string_view)> lookup) {
    std::lock_guard lk(g_mu);
    g_tunable = std::move(lookup);
}

std::optional<double> game_fix_tunable(std::string_view name) {
    std::function<std::optional<double>(std::string_view)> lookup;
    {
        std::lock_guard lk(g_mu);
        lookup = g_tunable;
    }
    return lookup ? lookup(name) : game_fixes::game_fix_tunable(name);
}

}  // namespace vantle::capture
