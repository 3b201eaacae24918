// Whether spilled bytes can be read back right now, asked before a save commits to a cut.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "buffer/spill.h"

namespace vantle {

// One look at each segment file while walking the frames or chunks of a cut: how many
// bytes had been handed to the system just before, and how long the file was then.
struct SpillFileLook {
    std::uint64_t written = 0;
    std::optional<std::uint64_t> size;  // none: no regular file
};
using SpillFileSizes = std::map<const SpillSegment*, SpillFileLook>;

// The bytes not yet handed to the system are in memory; the rest need a regular segment
// file long enough to hold them. Every place in one segment is judged against the same
// look: the writer goes on while a cut is walked, and a later count of written bytes
// set beside an earlier length would call a healthy file short.
inline bool spill_readable(const SpillRef& place, SpillFileSizes& sizes) {
    if (!place.segment) return false;
    auto [it, fresh] = sizes.try_emplace(place.segment.get());
    SpillFileLook& look = it->second;
    if (fresh) {
        // Counted before the file is looked at: a byte is counted only once written, so
        // a healthy file is at least this long.
        look.written = place.segment->written();
        struct stat st;
        if (::stat(place.segment->path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            look.size = static_cast<std::uint64_t>(st.st_size);
    }
    if (place.offset >= look.written) return true;
    if (!look.size) return false;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t end = place.offset > kMax - place.length ? kMax : place.offset + place.length;
    return *look.size >= std::min(end, look.written);
}

}  // namespace vantle
