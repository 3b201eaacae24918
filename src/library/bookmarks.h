// Bookmarks: the moments the user marked with the marker hotkey while recording, kept
// in a small process-wide queue of monotonic clock readings, and written beside a
// saved clip as `<stem>.marks.json` {"marks":[seconds...],"v":1}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace vantle {

using MarkerTime = platform::Clock::MonoTime;

inline constexpr std::size_t kMaxMarkers = 200;

// The marker action's part of the queue: drops readings more than 7,500 s older than
// `now` from the front, then the oldest while 200 or more remain, then appends `now`.
// Answers the queue's length afterwards.
std::size_t marker_queue_push(MarkerTime now);
// Emptied when capture of a game starts.
void marker_queue_clear();
std::vector<MarkerTime> marker_queue_snapshot();

// Writes the marks that fall inside a clip of `clip_length_ms` milliseconds ending at
// `end_time`; marks closer than 750 ms to the previous kept one are dropped. Answers
// the number written; 0 (and no file touched) when none fall inside, 0 with the line
// "[vantle/bookmarks] sidecar write failed (non-fatal): {error}" through `warn`
// (standard error by default) when the write fails.
std::uint32_t write_marks_sidecar(const std::filesystem::path& clip, std::uint64_t clip_length_ms,
                                  MarkerTime end_time,
                                  const std::function<void(std::string_view)>& warn = nullptr);

// The marks of a clip for the UI: the number elements of `marks` in order that are
// finite, not negative and under 86,400, at most 200; empty when the file is missing,
// unreadable or not such an object.
std::vector<double> read_clip_marks(const std::filesystem::path& clip);

}  // namespace vantle
