// The desktop opener: the first xdg-open along PATH gets the target as its one argument.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/harness.h"

namespace vantle::platform {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class PathGuard {
public:
    explicit PathGuard(const std::string& value) {
        if (const char* old = std::getenv("PATH")) old_ = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(DesktopOpener, TheFirstOpenerAlongPathGetsTheTarget) {
    TempDir dir;
    const fs::path empty = dir.path() / "empty";
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(empty);
    fs::create_directories(bin);
    const fs::path record = dir.path() / "opened";
    testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + record.native() + ".part'\nmv '" +
                                              record.native() + ".part' '" + record.native() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    PathGuard path("relative:" + empty.native() + ":" + bin.native() + ":/usr/bin:/bin");

    ASSERT_TRUE(open_externally("https://vantle.test/authorize?a=1&b=two words").ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(testing::read_file(record), "1|https://vantle.test/authorize?a=1&b=two words");
}

TEST(DesktopOpener, RefusesWhatItCannotOpen) {
    TempDir dir;
    {
        PathGuard path(dir.path().native());
        EXPECT_EQ(open_externally("https://vantle.test/").error(), "No program to open links was found (xdg-open).");
    }
    EXPECT_EQ(open_externally("").error(), "Nothing to open.");
    EXPECT_EQ(open_externally("--help").error(), "Nothing to open.");
}

}  // namespace
}  // namespace vantle::platform
