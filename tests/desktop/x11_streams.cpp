/*
 * Turns callback-style capture calls into blocking ones: wait_completion does the waiting, and the
 * other two functions pass their requests through it. Failures are recorded with EXPECT, so the
 * functions still return to the test.
 */
#include "desktop/x11_streams.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantle::testing {

using namespace platform;

ErrorRef wait_completion(const std::function<void(CompletionHandler)>& call) {
    std::mutex mu;
    std::condition_variable cv;
    // Empty means no answer yet, while a held null error means success.
    std::optional<ErrorRef> got;
    // The mutex is not held during `call`, so a handler that runs before it returns can lock it;
    // the wait's predicate then finds the answer already there.
    call([&](const ErrorRef& e) {
        std::lock_guard lk(mu);
        got = e;
        cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return got.has_value(); }));
    return got.value_or(NSError{-1, "no answer"});
}

std::shared_ptr<const ShareableContent> shareable_content(const ScreenCaptureKit& sc) {
    std::shared_ptr<const ShareableContent> got;
    EXPECT_FALSE(wait_completion([&](CompletionHandler h) {
        sc.get_shareable_content([&, h](std::shared_ptr<const ShareableContent> c, const ErrorRef& e) {
            // Stored before `h` runs, because `h` releases the waiting thread, which then reads
            // `got`.
            got = std::move(c);
            h(e);
        });
    }));
    return got;
}

std::shared_ptr<Stream> start_stream(const ScreenCaptureKit& sc, const ContentFilter& filter, std::size_t width,
                                     std::size_t height, int fps, const std::shared_ptr<StreamOutput>& out,
                                     const std::string& queue_label) {
    StreamConfiguration config;
    config.width = width;
    config.height = height;
    // The shortest time between frames: fps 30 gives 1/30 second.
    config.minimum_frame_interval = cm_time_make(1, fps);
    config.shows_cursor = false;
    auto stream = sc.make_stream(filter, config, out);
    EXPECT_FALSE(stream->add_stream_output(out, kSCStreamOutputTypeScreen, sc.make_serial_queue(queue_label, true)));
    const ErrorRef started = wait_completion([&](CompletionHandler h) { stream->start_capture(std::move(h)); });
    EXPECT_FALSE(started) << started->code << " " << started->localized_description;
    return stream;
}

}  // namespace vantle::testing
