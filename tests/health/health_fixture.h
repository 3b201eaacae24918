// A normal-mode home for health and update tests: HOME and the XDG folders in a fresh
// temporary folder (no test-recorder root), every health table, flag and tap reset,
// the real health service installed and a manual clock for capture-health sessions.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/services.h"
#include "core/tap_sink_fixture.h"
#include "health/capture_health.h"
#include "health/release_health.h"
#include "health/service.h"
#include "health/tables.h"
#include "platform/clock.h"
#include "stats/first_steps.h"
#include "util/atomic_file.h"

namespace vantle::testing {

// Base for tests that touch health files or tables. A derived SetUp has to call this one first,
// because it clears the event taps and tables, and a tap registered earlier would be lost. A
// derived TearDown calls it last, since it removes the temporary folder.
class HealthHomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vantle-health-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string itself, so it needs the writable
        // data() buffer, and root can be set only afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        saved_sandbox_ = getenv_opt("VANTLE_SANDBOX");
        ::unsetenv("VANTLE_SANDBOX");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        // Comes after the variables are set and before config_dir_path() is asked, so that the
        // folder is worked out from this test's variables.
        config_dir_testing::reset_for_tests();
        config = *config_dir_path();
        std::filesystem::create_directories(config);
        clear_event_taps_for_tests();
        reset_event_mirrors_for_tests();
        reset_health_tables_for_tests();
        reset_first_steps_for_tests();
        release_health_testing::reset_page_boot();
        Services s = Services::not_built();
        s.health = std::make_shared<health::RealHealthService>();
        install_services(s);
        set_capture_health_clock(clock);
    }
    void TearDown() override {
        set_capture_health_clock(nullptr);
        clear_event_taps_for_tests();
        reset_event_mirrors_for_tests();
        reset_health_tables_for_tests();
        reset_first_steps_for_tests();
        install_services(Services::not_built());
        // Nothing to put back when the variable was unset before the test.
        if (saved_sandbox_) ::setenv("VANTLE_SANDBOX", saved_sandbox_->c_str(), 1);
        config_dir_testing::reset_for_tests();
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(root, ec);
    }
    static std::optional<std::string> getenv_opt(const char* name) {
        // The value is copied because the pointer from getenv may not stay valid once the
        // environment is changed.
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::string file(const std::string& name) const {
        // Any failed read gives "<missing>", so a comparison with expected text fails readably
        // instead of using an empty result.
        auto text = read_small_file(config / name, 1 << 20);
        return text.ok() ? *text : std::string("<missing>");
    }
    bool exists(const std::string& name) const { return std::filesystem::exists(config / name); }

    std::filesystem::path root, config;
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<TapRunningSink> sink = std::make_shared<TapRunningSink>();

private:
    std::optional<std::string> saved_sandbox_;
};

}  // namespace vantle::testing
