// Small helpers that the tests of the threads on the simulated machine share: a poll
// with a generous deadline and event sinks that record what they are given or nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/event_sink.h"

namespace vantle::testing {

// Polls `pred` every millisecond; false when it has not held within ten seconds.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Takes every event and keeps none.
class NullEventSink final : public EventSink {
public:
    Status emit(std::string_view, const json::Json&) override { return Ok(); }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

// Keeps the text of each `audio-warning` event, from any thread.
class AudioWarningSink final : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override {
        std::lock_guard lk(mu_);
        if (name == "audio-warning") warnings_.push_back(payload.get<std::string>());
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
    std::vector<std::string> warnings() const {
        std::lock_guard lk(mu_);
        return warnings_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> warnings_;
};

// Keeps every event in order, for a test on one thread that reads `events` directly.
struct EventRecorder final : EventSink {
    std::vector<std::pair<std::string, json::Json>> events;
    Status emit(std::string_view name, const json::Json& payload) override {
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }
};

}  // namespace vantle::testing
