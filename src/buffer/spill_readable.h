// Whether spilled bytes can be read back right now, asked before a save commits to a cut.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "buffer/spill.h"

namespace vantle {

// One look at each segment file's length while walking the frames or chunks of a cut.
using SpillFileSizes = std::map<const SpillSegment*, std::optional<std::uint64_t>>;

// The bytes not yet handed to the system are in memory; the rest need a regular segment
// file long enough to hold them.
inline bool spill_readable(const SpillRef& place, SpillFileSizes& sizes) {
    if (!place.segment) return false;
    const std::uint64_t written = place.segment->written();
    if (place.offset >= written) return true;
    auto [it, fresh] = sizes.try_emplace(place.segment.get());
    if (fresh) {
        struct stat st;
        if (::stat(place.segment->path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            it->second = static_cast<std::uint64_t>(st.st_size);
    }
    if (!it->second) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end = place.offset > kMax - place.length ? kMax : place.offset + place.length;
    return *it->second >= std::min(end, written);
}

}  // namespace vantle
