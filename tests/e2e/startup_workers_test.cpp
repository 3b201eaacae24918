// Start-up workers through the real binary.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole log file again every 20 ms, so text logged before the call counts too. False
// means the deadline passed without it.
bool wait_for_log(const Daemon& d, const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_file(d.log_file()).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(StartupWorkers, LastSessionsPreviewCacheIsCleared) {
    TempDir root;
    const fs::path cache = root.path() / "cache" / "work" / "preview-cache";
    // The leftover has to be on disk before the daemon is launched, or there would be nothing from
    // an earlier session to clear.
    write_file(cache / "clip" / "track-1.m4a", "audio");
    Daemon::Options opts;
    opts.root = root.path();
    Daemon d(opts);
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    EXPECT_TRUE(wait_for_log(d, "vantled: cleared last session's preview cache", 10s));
    EXPECT_FALSE(fs::exists(cache));
}

}  // namespace
}  // namespace vantle::testing
