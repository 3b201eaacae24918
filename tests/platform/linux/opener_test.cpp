// The desktop opener: the first xdg-open along PATH gets the target as its one argument.
#include "platform/opener.h"

#include <gtest/gtest.h>

#include <signal.h>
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

// Replaces PATH for the life of the object and then puts the former value back. The environment
// belongs to the whole process, so without this one test's PATH would reach the next.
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
    // The first two entries hold no opener and must be passed over. bin stands before /usr/bin so
    // that an installed xdg-open is not run, while the system folders let the script find mv.
    PathGuard path("relative:" + empty.native() + ":" + bin.native() + ":/usr/bin:/bin");

    // The & and the space would split the target if a shell parsed it; the count of 1 proves it
    // arrived whole.
    ASSERT_TRUE(open_externally("https://vantle.test/authorize?a=1&b=two words").ok());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Success does not mean the script has finished, so the record is awaited for up to 30
    // seconds.
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(testing::read_file(record), "1|https://vantle.test/authorize?a=1&b=two words");
}

// Waiting for the opener: how it ended decides.
TEST(DesktopOpener, WaitingTellsHowTheOpenerEnded) {
    struct Case {
        const char* script;  // the opener's body after "#!/bin/sh" (null: no opener at all)
        const char* error;   // empty: success
    };
    for (const Case& c : {
             Case{"exit 0", ""},
             Case{"exit 3", "open exited with exit status: 3"},
             Case{"kill -TERM $$", "open exited with signal: 15"},
             Case{nullptr, "open: No program to open links was found (xdg-open)."},
         }) {
        SCOPED_TRACE(c.script ? c.script : "none");
        TempDir dir;
        if (c.script) {
            testing::write_file(dir.path() / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n");
            ::chmod((dir.path() / "xdg-open").c_str(), 0755);
        }
        // PATH holds this folder alone, so with a null script no installed opener can step in. The
        // scripts manage with the shell's builtins exit and kill.
        PathGuard path(dir.path().native());
        const Status st = open_and_wait("https://vantle.test/", std::chrono::seconds(60));
        EXPECT_EQ(st.ok() ? std::string() : st.error(), c.error);
    }
    // A target starting with a dash would read as an option to the opener, so it is refused as if
    // empty.
    EXPECT_EQ(open_and_wait("-x", std::chrono::seconds(1)).error(), "open: Nothing to open.");
}

// An opener that still runs at the bound (a browser kept in the foreground) has handed
// the address on.
TEST(DesktopOpener, AnOpenerStillRunningAtTheBoundCountsAsOpened) {
    TempDir dir;
    const fs::path pid = dir.path() / "pid";
    // exec keeps the process id, so the number written by echo $$ is that of the sleep, which the
    // test kills at the end; otherwise it would linger for ten minutes.
    testing::write_file(dir.path() / "xdg-open",
                        "#!/bin/sh\necho $$ > '" + pid.native() + ".part'\nmv '" + pid.native() + ".part' '" +
                            pid.native() + "'\nexec /bin/sleep 600\n");
    ::chmod((dir.path() / "xdg-open").c_str(), 0755);
    PathGuard path(dir.path().native() + ":/usr/bin:/bin");
    EXPECT_TRUE(open_and_wait("https://vantle.test/", std::chrono::milliseconds(200)).ok());
    // The 200 ms bound may pass before the script has written its id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(pid));
    ::kill(std::stoi(testing::read_file(pid)), SIGKILL);
}

TEST(DesktopOpener, RefusesWhatItCannotOpen) {
    TempDir dir;
    {
        // An empty folder as the whole PATH leaves no opener to find.
        PathGuard path(dir.path().native());
        EXPECT_EQ(open_externally("https://vantle.test/").error(), "No program to open links was found (xdg-open).");
    }
    EXPECT_EQ(open_externally("").error(), "Nothing to open.");
    EXPECT_EQ(open_externally("--help").error(), "Nothing to open.");
}

}  // namespace
}  // namespace vantle::platform
