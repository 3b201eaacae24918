// The simulated machine's process table narrowed to one test's processes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sim/process_scope.h"

namespace vantle::platform::sim {
namespace {

using namespace std::chrono_literals;

// /bin/sleep started with exactly the environment `env`; killed when the object goes.
struct Sleeper {
    pid_t pid = -1;
    explicit Sleeper(std::vector<std::string> env) {
        std::string prog = "/bin/sleep", secs = "60";
        char* argv[] = {prog.data(), secs.data(), nullptr};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) pid = -1;
    }
    ~Sleeper() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

bool lists(const ProcessTable& t, pid_t pid) {
    const auto all = t.snapshot();
    return std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) { return p.pid == pid; });
}

TEST(ProcessScope, ListsOnlyProcessesStartedWithTheSameScope) {
    const std::string scope = "scope-" + std::to_string(::getpid());
    Sleeper mine({"A=1", std::string(kProcessScopeVariable) + "=" + scope});
    Sleeper other({std::string(kProcessScopeVariable) + "=" + scope + "-other"});
    Sleeper prefix({std::string(kProcessScopeVariable) + "=" + scope.substr(0, scope.size() - 1)});
    Sleeper none({"A=1"});
    ASSERT_GT(mine.pid, 0);
    ASSERT_GT(none.pid, 0);

    const auto table = scoped_process_table(system_process_table(), scope);
    // The environment shows the new one once exec is done: wait for that state.
    for (int i = 0; i < 1000 && !lists(*table, mine.pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lists(*table, mine.pid));
    EXPECT_TRUE(table->process(mine.pid).has_value());
    for (const Sleeper* s : {&other, &prefix, &none}) {
        EXPECT_FALSE(lists(*table, s->pid));
        EXPECT_FALSE(table->process(s->pid).has_value());
        EXPECT_FALSE(table->arguments(s->pid).has_value());
    }
    // Without a scope every process is seen.
    EXPECT_TRUE(lists(*system_process_table(), none.pid));
}

}  // namespace
}  // namespace vantle::platform::sim
