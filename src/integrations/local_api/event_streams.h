// Local API event streams: clients that follow saves and game sessions as
// server-sent events. The tap hands each such event to every open stream.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.h"

namespace vantle {

// A sender answers false once its receiving end is gone.
using EventStreamSender = std::function<bool(const std::string& text)>;
inline constexpr std::size_t kMaxEventStreams = 8;
// Adds a sender; "too many event streams" when 8 are open.
Status add_event_stream(EventStreamSender sender);
std::size_t event_stream_count();

// Closes every stream (tests).
void close_event_streams_for_tests();

namespace local_api {
// Registers the tap that feeds the open streams.
void register_event_taps();
}  // namespace local_api

}  // namespace vantle
