// The recent game events of automatic clipping: the engine appends every event it
// accepts, and the clip save names a clip after the most important recent one. It sits
// here, below both, so neither has to include the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantle {

struct RecentAutoEvent {
    std::string label;
    std::uint64_t at_ms = 0;  // wall clock, Unix milliseconds
    std::uint32_t priority = 0;
};

inline constexpr std::size_t kRecentAutoEventsMax = 64;

// Appends; with 64 entries held the oldest goes first.
void recent_auto_events_push(RecentAutoEvent ev);
// Empties the list (a new game session).
void recent_auto_events_clear();
// A copy, oldest first.
std::vector<RecentAutoEvent> recent_auto_events();

}  // namespace vantle
