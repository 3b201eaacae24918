// A sign-in record over a credential store in memory, a manual clock and a folder of
// its own, with the events it emitted.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/tap_sink_fixture.h"
#include "e2e/harness.h"
#include "web/auth_state.h"
#include "web/memory_secret_store.h"

namespace vantle::testing {

using web::SessionStorage;

class SessionTest : public ::testing::Test {
protected:
    SessionStorage storage(bool test_recorder = false) {
        return SessionStorage{secrets, dir.path() / "config", test_recorder};
    }
    std::filesystem::path session_file() const { return dir.path() / "config" / "session.json"; }
    // Events of one name, oldest first.
    std::vector<json::Json> events_named(const std::string& name) {
        std::lock_guard<std::mutex> lk(sink->mu);
        std::vector<json::Json> out;
        for (auto& [n, p] : sink->events)
            if (n == name) out.push_back(p);
        return out;
    }

    TempDir dir;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
    std::shared_ptr<TapRunningSink> sink = std::make_shared<TapRunningSink>();
};

}  // namespace vantle::testing
