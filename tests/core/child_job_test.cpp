#include "core/child_job.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/processes.h"
#include "scoped_env.h"

namespace vantle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::ScopedEnv;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// The direct children of this process that are still in the process table (running or
// not yet reaped).
std::vector<pid_t> own_children() {
    std::vector<pid_t> out;
    for (const auto& p : platform::system_process_table()->snapshot())
        if (p.parent == ::getpid()) out.push_back(p.pid);
    return out;
}

TEST(ParseChildGuard, AcceptsOnlyTwoPidsOfAtLeastTwo) {
    const std::pair<const char*, std::optional<std::pair<pid_t, pid_t>>> cases[] = {
        {"12:34", std::make_pair(12, 34)},
        {"+12:34", std::make_pair(12, 34)},
        {"2:2", std::make_pair(2, 2)},
        {"0012:+0034", std::make_pair(12, 34)},
        {"2147483647:3", std::make_pair(2147483647, 3)},
        {"abc", std::nullopt},
        {"12", std::nullopt},
        {":5", std::nullopt},
        {"5:", std::nullopt},
        {"1:5", std::nullopt},
        {"5:1", std::nullopt},
        {"-5:6", std::nullopt},
        {"1:2:3", std::nullopt},
        {"5:6:7", std::nullopt},
        {"5 :6", std::nullopt},
        {" 5:6", std::nullopt},
        {"5:6\n", std::nullopt},
        {"+:6", std::nullopt},
        {"++5:6", std::nullopt},
        {"2147483648:3", std::nullopt},
        {"99999999999999999999:3", std::nullopt},
        {"\xff" "5:6", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_child_guard(text), want) << text;
}

TEST(CleanChildEnv, KeepsOnlyAllowListedUtf8VariablesAndRunsInTheTempFolder) {
    const fs::path tmp = fs::temp_directory_path();
    ScopedEnv tmpdir("TMPDIR", tmp.c_str());
    ScopedEnv path("PATH", "/usr/bin:/bin");
    ScopedEnv temp("TEMP", "caf\xc3\xa9");
    ScopedEnv tmpvar("TMP", "\xff\xfe");  // not UTF-8: left out
    ScopedEnv lower("path", "lower-case name is another variable");
    ScopedEnv secret("VANTLE_SECRET_TOKEN", "never passed on");
    for (const char* name : {"PATHEXT", "SystemRoot", "WINDIR", "USERPROFILE", "LOCALAPPDATA",
                             "SystemDrive", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE"})
        ::unsetenv(name);

    ChildCommand cmd("/usr/bin/env");
    clean_child_env(cmd);
    EXPECT_THAT(cmd.environment(), ElementsAre("PATH=/usr/bin:/bin", "TEMP=caf\xc3\xa9"));
    ASSERT_TRUE(cmd.working_dir());
    EXPECT_EQ(*cmd.working_dir(), tmp);

    // What the child really gets.
    auto out = cmd.output();
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->status.success()) << out->status.describe();
    EXPECT_THAT(lines_of(out->out), UnorderedElementsAre("PATH=/usr/bin:/bin", "TEMP=caf\xc3\xa9"));

    auto pwd = ChildCommand("/bin/pwd").current_dir(*cmd.working_dir()).output();
    ASSERT_TRUE(pwd.ok()) << pwd.error();
    EXPECT_EQ(pwd->out, fs::canonical(tmp).string() + "\n");
}

TEST(CleanChildEnv, PathThatIsNotUtf8IsNotPassedAtAll) {
    ScopedEnv path("PATH", "/usr/bin:/opt/\xc0\xafweird");
    ChildCommand cmd("/usr/bin/env");
    clean_child_env(cmd);
    for (const auto& entry : cmd.environment()) EXPECT_NE(entry.rfind("PATH=", 0), 0u) << entry;
}

TEST(ChildCommand, ChildGetsOnlyItsStandardStreamsAndDefaultSignals) {
    // A descriptor opened without close-on-exec, as a careless library might.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon runs
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);

    auto out = ChildCommand("/bin/sh")
                   .arg("-c")
                   // The shell blocks every signal while it waits for a command of
                   // its own, so the masks are read by the child itself: the shell
                   // becomes grep, which keeps what the shell was given.
                   .arg("ls /proc/$$/fd; exec grep -E '^Sig(Ign|Blk)' /proc/self/status")
                   .output();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(leaky);
    ASSERT_TRUE(out.ok()) << out.error();
    const auto lines = lines_of(out->out);
    for (const auto& l : lines) {
        if (l.rfind("Sig", 0) == 0) {
            // Signals 1..31 all at their defaults and unblocked (the C library keeps two
            // real-time signals of its own above them).
            const auto mask = std::stoull(l.substr(l.find('\t') + 1), nullptr, 16);
            EXPECT_EQ(mask & 0x7fffffffull, 0u) << l;
        } else {
            EXPECT_NE(l, std::to_string(leaky));
        }
    }
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("SigIgn:")));
}

TEST(ChildCommand, OwnProcessGroupArgumentsAndPipes) {
    auto child = ChildCommand("/bin/sh")
                     .arg0("custom-name")
                     .args({"-c", "read line; echo \"$0 got $line\"; echo oops >&2", "ignored"})
                     .own_process_group()
                     .set_stdin(ChildStdio::piped())
                     .set_stdout(ChildStdio::piped())
                     .set_stderr(ChildStdio::null())
                     .spawn();
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    ASSERT_EQ(::write(child->stdin_pipe().get(), "hello\n", 6), 6);
    child->stdin_pipe().reset();
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::read(child->stdout_pipe().get(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    auto exit = child->wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_TRUE(exit->success());
    EXPECT_EQ(got, "ignored got hello\n");
}

TEST(ChildCommand, StartFailuresAreErrorsAndExitsAreDescribed) {
    auto missing = ChildCommand("VantleEncoder.exe-not-bundled").spawn();
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));

    auto bad_dir = ChildCommand("/bin/true").current_dir("/no/such/folder").spawn();
    EXPECT_FALSE(bad_dir.ok());

    auto three = ChildCommand("/bin/sh").args({"-c", "exit 3"}).output();
    ASSERT_TRUE(three.ok());
    EXPECT_EQ(three->status.describe(), "exit status: 3");

    auto killed = ChildCommand("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(killed.ok());
    ASSERT_TRUE(killed->kill(SIGKILL).ok());
    auto st = killed->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->describe(), "signal: 9");
    EXPECT_FALSE(killed->kill(SIGKILL).ok());  // never signals a pid that is no longer ours
}

TEST(Child, DroppedWithoutWaitIsStillReaped) {
    pid_t pid = 0;
    {
        auto child = ChildCommand("/bin/sh").args({"-c", "exit 0"}).spawn();
        ASSERT_TRUE(child.ok());
        pid = child->pid();
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::exists(fs::path("/proc") / std::to_string(pid)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(fs::path("/proc") / std::to_string(pid))) << "left as a zombie";
}

TEST(Child, WaitUntilEndsWithTheChildOrAtTheDeadline) {
    // A child that ends is reaped at once: the deadline an hour away is never reached.
    auto quick = ChildCommand("/bin/sh").args({"-c", "exit 3"}).spawn();
    ASSERT_TRUE(quick.ok()) << quick.error();
    auto ended = quick->wait_until(std::chrono::steady_clock::now() + 1h);
    ASSERT_TRUE(ended.ok()) << ended.error();
    ASSERT_TRUE(ended->has_value());
    EXPECT_EQ((*ended)->describe(), "exit status: 3");
    EXPECT_FALSE(quick->wait_until(std::chrono::steady_clock::now() + 1h).ok());  // already reaped

    // A child still running at the deadline goes on running; on a manual clock the wait
    // moves that clock instead of waiting for the time to pass.
    auto slow = ChildCommand("/bin/sleep").arg("1000").spawn();
    ASSERT_TRUE(slow.ok()) << slow.error();
    auto running = slow->wait_until(std::chrono::steady_clock::now() + 50ms);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_FALSE(running->has_value());
    platform::ManualClock manual;
    const auto from = manual.now();
    running = slow->wait_until(from + 10min, manual);
    ASSERT_TRUE(running.ok()) << running.error();
    EXPECT_FALSE(running->has_value());
    EXPECT_GE(manual.now() - from, 10min);
    auto still = slow->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value());
    (void)slow->kill(SIGKILL);
    (void)slow->wait();
}

TEST(DrainChildOutput, StopsShortAtTheDeadlineOrTheSizeBound) {
    const auto started = [](const std::string& script) {
        return ChildCommand("/bin/sh")
            .args({"-c", script})
            .set_stdin(ChildStdio::null())
            .set_stdout(ChildStdio::piped())
            .set_stderr(ChildStdio::piped())
            .spawn();
    };
    const auto far = std::chrono::steady_clock::now() + 1h;
    {
        auto child = started("echo out; echo err >&2");
        ASSERT_TRUE(child.ok()) << child.error();
        std::string out, err;
        auto whole = drain_child_output(*child, out, err, DrainLimits{far, 1 << 20});
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_TRUE(*whole);
        EXPECT_EQ(out, "out\n");
        EXPECT_EQ(err, "err\n");
        EXPECT_TRUE(child->wait().ok());
    }
    {
        auto child = started("exec /bin/sleep 1000");
        ASSERT_TRUE(child.ok()) << child.error();
        std::string out, err;
        auto whole = drain_child_output(*child, out, err, DrainLimits{std::chrono::steady_clock::now() + 50ms});
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_FALSE(*whole);
        EXPECT_FALSE(child->stdout_pipe().valid());
        EXPECT_FALSE(child->stderr_pipe().valid());
        (void)child->kill(SIGKILL);
        (void)child->wait();
    }
    {
        // Endless output: the bound, not the hour, ends the drain.
        auto child = started("exec /bin/cat /dev/zero");
        ASSERT_TRUE(child.ok()) << child.error();
        std::string out, err;
        auto whole = drain_child_output(*child, out, err, DrainLimits{far, 100'000});
        ASSERT_TRUE(whole.ok()) << whole.error();
        EXPECT_FALSE(*whole);
        EXPECT_GT(out.size(), 100'000u);
        (void)child->kill(SIGKILL);
        (void)child->wait();
    }
}

TEST(GuardChildProcess, NamedPidThatIsNotTheDaemonsChildIsLeftAlone) {
    // This process plays the guard: the sleep is its own child, not a child of its parent,
    // so the id does not name the daemon's child and nothing is killed.
    auto sleeper = ChildCommand("/bin/sleep").arg("1000").own_process_group().spawn();
    ASSERT_TRUE(sleeper.ok());
    EXPECT_EQ(guard_child_process(::getppid(), sleeper->pid()), 0);
    auto still = sleeper->try_wait();
    ASSERT_TRUE(still.ok());
    EXPECT_FALSE(still->has_value()) << "the guard killed a process it does not guard";
    (void)sleeper->kill(SIGKILL);
    (void)sleeper->wait();

    // A pid that names nothing: nothing to guard.
    EXPECT_EQ(guard_child_process(::getppid(), 0x3ffffff0), 0);
}

TEST(SpawnChildGuard, GuardEndsWithItsChildAndIsReaped) {
    // This test program carries the start-up hook too, so it serves as its own guard.
    auto child = ChildCommand("/bin/sleep").arg("0.3").guarded().spawn();
    ASSERT_TRUE(child.ok()) << child.error();
    EXPECT_EQ(::getpgid(child->pid()), child->pid());
    // The guard is a second child of ours while the sleep runs.
    EXPECT_EQ(own_children().size(), 2u);
    auto exit = child->wait();
    ASSERT_TRUE(exit.ok());
    EXPECT_TRUE(exit->success()) << exit->describe();

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!own_children().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_THAT(own_children(), IsEmpty()) << "the guard was not reaped";
}

TEST(SpawnChildGuard, AJobRunToItsEndIsGuardedInItsOwnGroupToo) {
    // The shell prints its pid and the guard's check that it is in a group of its own;
    // meanwhile the guard is our second child.
    auto ran = ChildCommand("/bin/sh")
                   .args({"-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"})
                   .guarded()
                   .output();
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->err;
    std::istringstream ids(ran->out);
    pid_t pid = 0, group = 0;
    ids >> pid >> group;
    EXPECT_GT(pid, 1);
    EXPECT_EQ(group, pid);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!own_children().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_THAT(own_children(), IsEmpty()) << "the guard was not reaped";
}

}  // namespace
}  // namespace vantle
