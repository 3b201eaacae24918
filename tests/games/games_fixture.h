// A test-recorder root for the games page's files (settings, icons, art), the shared
// state over default settings, and an event sink that keeps what was emitted.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/state.h"
#include "e2e/harness.h"
#include "settings/record.h"

namespace vantle::testing {

// The lock lets a fetch running on its own thread emit into the sink while the test looks at it. A
// test that reads or clears `events` directly takes no lock, so it must do that when nothing else
// is emitting.
class KeptEvents final : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override {
        std::lock_guard<std::mutex> lk(mu);
        // The name is copied into a string because the view may not outlive the call.
        events.emplace_back(std::string(name), payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return true; }

    // Gives copies in the order they were emitted, so the result stays valid after `events` is
    // cleared.
    std::vector<json::Json> named(const std::string& n) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<json::Json> out;
        for (auto& e : events)
            if (e.first == n) out.push_back(e.second);
        return out;
    }
    std::mutex mu;
    std::vector<std::pair<std::string, json::Json>> events;
};

// The same text with the letter case of every ASCII letter swapped.
inline std::string iequal_spelling(std::string s) {
    // Upper and lower case lie 32 apart in ASCII: 'a' is 97 and becomes 'A', 65. Digits, slashes
    // and other bytes stay, so a path keeps its structure.
    for (auto& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

inline std::size_t log_lines_holding(const std::string& text) {
    std::size_t n = 0;
    // Each line adds 0 or 1, so a line that holds the text twice still counts once.
    for (const auto& l : log_ring_snapshot()) n += l.find(text) != std::string::npos;
    return n;
}

class GamesRoot : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VANTLE_SANDBOX", root.path().c_str(), 1);
        // The reset comes after the variable is set, so that the config folder is worked out again
        // from this test's root.
        config_dir_testing::reset_for_tests();
    }
    void TearDown() override {
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    std::filesystem::path config() const { return root.path() / "config" / "vantle"; }
    Settings saved_settings() const {
        auto s = settings_from_json_text(read_file(config() / "settings.json"));
        // A failed parse marks the test as failed but does not stop it; the caller goes on with
        // default settings.
        EXPECT_TRUE(s.ok());
        return s.ok() ? std::move(s).value() : Settings{};
    }

    TempDir root;
    StateHandle state = std::make_shared<SharedState>(Settings{});
    KeptEvents sink;
};

}  // namespace vantle::testing
