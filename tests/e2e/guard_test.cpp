// The child guard through the real binary: the daemon's executable started with
// VANTLE_CHILD_GUARD becomes a guard before the daemon's main runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/child_job.h"
#include "e2e/harness.h"

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

// Reaps `pid`, an orphan that comes to this process (a subreaper) once its parent died.
// Its exit status (128 + signal when killed), or none when it did not end in time.
std::optional<int> reap_orphan(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(10ms);  // not ours yet (ECHILD) or still running
    }
    return std::nullopt;
}

Daemon::Options guard_env(const std::string& value) {
    Daemon::Options o;
    o.env["VANTLE_CHILD_GUARD"] = value;
    return o;
}

std::optional<pid_t> process_group_of(pid_t pid) {
    const pid_t g = ::getpgid(pid);
    if (g < 0) return std::nullopt;
    return g;
}

TEST(ChildGuard, UnusableValuesEndTheProcessWithStatusTwoBeforeMain) {
    for (const char* value : {"abc", "12", ":5", "5:", "1:5", "5:1", "1:2:3", "5 :6", "", "-7:9"}) {
        Daemon d(guard_env(value));
        EXPECT_EQ(d.wait_exit(10s), 2) << "value '" << value << "'";
        EXPECT_EQ(d.stderr_text(), "") << value;
        EXPECT_TRUE(d.stdout_lines().empty()) << value;
        EXPECT_FALSE(fs::exists(d.log_file())) << "main ran for '" << value << "'";
    }
}

TEST(ChildGuard, SignedDaemonPidIsAcceptedAndAForeignChildIsLeftAlone) {
    // Daemon 12, child 34: pid 34 is not a child of this guard's parent (if it exists at
    // all), so the guard has nothing to do and ends with 0, still before main.
    Daemon d(guard_env("+12:34"));
    EXPECT_EQ(d.wait_exit(10s), 0);
    EXPECT_FALSE(fs::exists(d.log_file()));
}

// A shell plays the daemon: it starts a child in a process group of its own (the child
// itself starts a second process in that group) and a guard naming both, then waits.
struct ShellDaemon {
    Child shell;
    pid_t child = 0;
    pid_t guard = 0;
    pid_t grandchild = 0;
};

ShellDaemon start_shell_daemon(const fs::path& dir, const std::string& child_script) {
    become_subreaper();
    const std::string script =
        "setsid /bin/sh -c \"$CHILD\" child \"$DIR/grandchild\" &\n"
        "c=$!\n"
        "VANTLE_CHILD_GUARD=\"$$:$c\" \"$VANTLED\" &\n"
        "g=$!\n"
        "echo \"$c $g\"\n"
        "wait $c\n"
        "wait $g\n"
        "echo \"guard $?\"\n";
    auto shell = ChildCommand("/bin/sh")
                     .args({"-c", script})
                     .env("VANTLED", vantled_binary())
                     .env("DIR", dir.string())
                     .env("CHILD", child_script)
                     .env_remove("VANTLE_CHILD_GUARD")
                     .env_remove("VANTLE_CHILD_GUARD_FOREIGN_PARENT")
                     .set_stdin(ChildStdio::null())
                     .set_stdout(ChildStdio::piped())
                     .spawn();
    if (!shell.ok()) throw std::runtime_error(shell.error());
    ShellDaemon out{std::move(*shell)};
    std::istringstream ids(read_line(out.shell.stdout_pipe().get()));
    ids >> out.child >> out.guard;
    // Wait until the child has its own group and its second process is running.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string g = read_file(dir / "grandchild");
        if (!g.empty() && g.back() == '\n' && process_group_of(out.child) == out.child) {
            out.grandchild = std::stoi(g);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    return out;
}

TEST(ChildGuard, KillingTheDaemonKillsTheChildsWholeGroup) {
    TempDir dir;
    auto sd = start_shell_daemon(
        dir.path(), "sleep 1000 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 1000");
    ASSERT_GT(sd.child, 1);
    ASSERT_GT(sd.guard, 1);
    ASSERT_GT(sd.grandchild, 1) << "the child did not start";
    ASSERT_EQ(process_group_of(sd.grandchild), sd.child);

    ASSERT_TRUE(sd.shell.kill(SIGKILL).ok());
    ASSERT_TRUE(sd.shell.wait().ok());

    // "Within about a second"; the deadline is generous, this is not a speed test.
    const auto child_status = reap_orphan(sd.child, 10s);
    const auto grandchild_status = reap_orphan(sd.grandchild, 10s);
    const auto guard_status = reap_orphan(sd.guard, 10s);
    for (pid_t p : {sd.child, sd.grandchild, sd.guard}) ::kill(p, SIGKILL);  // never leak
    EXPECT_EQ(child_status, 128 + SIGKILL);
    EXPECT_EQ(grandchild_status, 128 + SIGKILL);
    EXPECT_EQ(guard_status, 0);
}

TEST(ChildGuard, ChildThatEndsFirstEndsTheGuardQuietly) {
    TempDir dir;
    auto sd = start_shell_daemon(dir.path(),
                                 "echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 0.3; exit 7");
    ASSERT_GT(sd.guard, 1);
    EXPECT_EQ(read_line(sd.shell.stdout_pipe().get()), "guard 0");
    auto st = sd.shell.wait();
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
}

}  // namespace
}  // namespace vantle::testing
