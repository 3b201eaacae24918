// The steps the tests of the desktop machine's X11 facilities share: waiting for a
// completion handler's answer, asking for the shareable content, and starting a stream.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/linux/x11/x11.h"

namespace vantle::testing {

// Calls `call` with a completion handler and waits (generously) for its answer; when
// none comes the test fails and the answer is the error "no answer".
platform::ErrorRef wait_completion(const std::function<void(platform::CompletionHandler)>& call);

// What the screen capture offers (the test fails on an error).
std::shared_ptr<const platform::ShareableContent> shareable_content(const platform::ScreenCaptureKit& sc);

// A stream of `filter` at `width` x `height`, at most `fps` frames a second, without
// the cursor, delivering its screen frames to `out` on a serial queue named
// `queue_label`, started (the test fails when adding the output or starting fails).
std::shared_ptr<platform::Stream> start_stream(const platform::ScreenCaptureKit& sc,
                                               const platform::ContentFilter& filter, std::size_t width,
                                               std::size_t height, int fps,
                                               const std::shared_ptr<platform::StreamOutput>& out,
                                               const std::string& queue_label);

}  // namespace vantle::testing
