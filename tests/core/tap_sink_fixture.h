// Test support for event taps: a sink that runs the registered taps before it keeps
// each event, as the daemon's sink does before it writes one, and a fixture that
// starts every test with no taps, fresh mirrors and recording stand-ins for the
// services the taps call.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/service_stand_ins.h"
#include "core/services.h"

namespace vantle::testing {

class TapRunningSink final : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override {
        run_event_taps(name, payload);
        std::lock_guard<std::mutex> lk(mu);
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override { (void)emit("overlay-show", nullptr); }
    void overlay_destroy() override { (void)emit("overlay-destroy", nullptr); }
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }

    std::mutex mu;
    std::vector<std::pair<std::string, json::Json>> events;
};

struct CountingHealth : not_built::Health {
    std::atomic<int> capture_saves{0}, release_saves{0};
    void capture_health_save() override { ++capture_saves; }
    void release_health_save() override { ++release_saves; }
};

struct RecordingDetection : not_built::Detection {
    std::mutex mu;
    std::vector<std::pair<std::string, GameContextKind>> watches;
    void game_context_watch(std::string name, std::uint64_t, std::uint32_t,
                            GameContextKind kind) override {
        std::lock_guard<std::mutex> lk(mu);
        watches.emplace_back(std::move(name), kind);
    }
};

struct RecordingAudio : not_built::Audio {
    std::vector<int> cues;
    void play_cue(int cue) override { cues.push_back(cue); }
};

// Derived fixtures register the taps they test in SetUp, after this one's.
class TapTest : public ::testing::Test {
protected:
    void SetUp() override {
        clear_event_taps_for_tests();
        reset_event_mirrors_for_tests();
        Services s = Services::not_built();
        s.health = health;
        s.detection = detection;
        s.audio = audio;
        install_services(s);
    }
    void TearDown() override {
        clear_event_taps_for_tests();
        reset_event_mirrors_for_tests();
        install_services(Services::not_built());
    }
    static json::Json game(const std::string& name, const std::string& exe, json::Json pid = 42) {
        return json::Json{{"name", name}, {"executable", exe}, {"pid", pid}, {"path", nullptr}};
    }

    std::shared_ptr<CountingHealth> health = std::make_shared<CountingHealth>();
    std::shared_ptr<RecordingDetection> detection = std::make_shared<RecordingDetection>();
    std::shared_ptr<RecordingAudio> audio = std::make_shared<RecordingAudio>();
    std::shared_ptr<TapRunningSink> sink = std::make_shared<TapRunningSink>();
};

}  // namespace vantle::testing
