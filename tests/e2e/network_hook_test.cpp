// The network test hook as the real daemon reads it at start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

std::string startup_stderr(Daemon::Options o) {
    Daemon d(std::move(o));
    EXPECT_TRUE(d.wait_event("daemon-ready"));
    d.close_stdin();
    EXPECT_EQ(d.wait_exit(), 0);
    return d.stderr_text();
}

TEST(NetworkHook, NormalModeTakesOnlyTestHostsOnLoopback) {
    Daemon::Options o;
    o.normal_mode = true;
    const std::string in_force = startup_stderr(o);
    EXPECT_NE(in_force.find("network: test hook in force (cdn.vantle.test -> 127.0.0.1:9"), std::string::npos)
        << in_force;

    TempDir dir;
    const auto file = dir.path() / "hook.json";
    write_file(file, R"({"hosts":{"vantle.test":"127.0.0.1:9","vantle.gg":"127.0.0.1:9"}})");
    o.test_network = file;
    const std::string refused = startup_stderr(o);
    EXPECT_NE(refused.find("network: test hook refused: the host \"vantle.gg\" does not end in .test"),
              std::string::npos)
        << refused;
    EXPECT_EQ(refused.find("network: test hook in force"), std::string::npos);

    // A test recorder honours the same file.
    Daemon::Options recorder;
    recorder.env["VANTLE_TEST_NETWORK"] = file.string();
    EXPECT_NE(startup_stderr(recorder).find("network: test hook in force (vantle.gg -> 127.0.0.1:9, "),
              std::string::npos);
    // Without the variable nothing is said.
    EXPECT_EQ(startup_stderr(Daemon::Options{}).find("network: test hook"), std::string::npos);
}

TEST(NetworkHook, NormalModeRunsTheGameFixThread) {
    Daemon::Options o;
    o.normal_mode = true;
    Daemon d(o);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    // The thread names itself once it runs: a busy machine may take a moment.
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
        const auto threads = thread_names(d.pid());
        found = std::find(threads.begin(), threads.end(), "vantle-game-fix") != threads.end();
        if (!found) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vantle::testing
