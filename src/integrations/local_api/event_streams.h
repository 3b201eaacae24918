// Local API event streams: clients that follow saves and game sessions as
// server-sent events. The tap hands each such event to every open stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace vantle {

// A sender answers false once its receiving end is gone (or cannot take more).
using EventStreamSender = std::function<bool(const std::string& text)>;
inline constexpr std::size_t kMaxEventStreams = 8;
// Messages that may wait for one stream's thread; a stream further behind is cut off.
inline constexpr std::size_t kEventStreamQueueLength = 64;
inline constexpr int kEventStreamKeepAliveSeconds = 15;

// Adds a sender; "too many event streams" when 8 are open.
Status add_event_stream(EventStreamSender sender);
std::size_t event_stream_count();

// Drops every sender: each stream writes what it has queued and ends. Run when the
// server stops.
void close_event_streams();

// Serves GET /v1/events on an accepted connection whose request was read and checked:
// the head and ": ready", then each passed event and a keep-alive comment after 15 idle
// seconds, until `stop` is set, the hub drops the stream or a write fails. Closes the
// socket itself.
void serve_event_stream(int fd, const std::shared_ptr<std::atomic<bool>>& stop);

namespace local_api {
// Registers the tap that feeds the open streams.
void register_event_taps();
}  // namespace local_api

namespace event_streams_testing {
// The idle time after which a stream sends its keep-alive (tests make it short); a
// stream reads it at each idle second.
void set_keep_alive(std::chrono::milliseconds idle);
void reset_keep_alive();
}  // namespace event_streams_testing

}  // namespace vantle
