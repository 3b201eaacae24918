// The parent watch through the real binary: the daemon ends when the process that
// started it is gone, although its standard input is still open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/child_job.h"
#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(ParentWatch, RunsBesideANormalDaemon) {
    Daemon d;
    ASSERT_TRUE(d.wait_event("daemon-ready"));
    // The thread names itself as it starts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto names = thread_names(d.pid());
    while (std::find(names.begin(), names.end(), "parent-watch") == names.end() &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        names = thread_names(d.pid());
    }
    EXPECT_THAT(names, ::testing::Contains("parent-watch"));
}

TEST(ParentWatch, DaemonEndsWhenItsStarterIsKilled) {
    become_subreaper();
    TempDir root;
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    OwnedFd stdin_read(in[0]), stdin_write(in[1]);  // this test keeps the write end open

    // The helper starts the daemon with the open pipe as its standard input and waits.
    // (A background command's own standard input would be the null device, hence fd 3.)
    auto sh = ChildCommand("/bin/sh")
                  .args({"-c", "exec 3<&0; \"$VANTLED\" <&3 3<&- & echo $!; wait", "helper"})
                  .env("VANTLED", vantled_binary())
                  .env("VANTLE_SANDBOX", root.path().string())
                  .env_remove("VANTLE_PERF")
                  .env_remove("VANTLE_CHILD_GUARD")
                  .set_stdin(ChildStdio::from_fd(stdin_read.get()))
                  .set_stdout(ChildStdio::piped())
                  .set_stderr(ChildStdio::null())
                  .spawn();
    ASSERT_TRUE(sh.ok()) << sh.error();
    const pid_t daemon = std::stoi(read_line(sh->stdout_pipe().get()));
    ASSERT_GT(daemon, 1);

    // Ready means start-up (and the watch) is running with the helper as its parent.
    std::string line;
    do line = read_line(sh->stdout_pipe().get());
    while (!line.empty() && line.find("\"daemon-ready\"") == std::string::npos);
    ASSERT_THAT(line, ::testing::HasSubstr("\"daemon-ready\""));

    ASSERT_TRUE(sh->kill(SIGKILL).ok());
    ASSERT_TRUE(sh->wait().ok());

    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        if (::waitpid(daemon, &st, WNOHANG) == daemon)
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        else
            std::this_thread::sleep_for(20ms);
    }
    if (!status) ::kill(daemon, SIGKILL);
    EXPECT_EQ(status, 0);
    const std::string log =
        read_file(root.path() / "config" / "vantle" / "logs" / "vantled" / "vantle.log");
    EXPECT_THAT(log, ::testing::HasSubstr("vantled: the shell that started it is gone; exiting"));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("vantled: shutting down")));
}

}  // namespace
}  // namespace vantle::testing
