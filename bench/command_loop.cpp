// Round trips of `status` through the real daemon over pipes: requests per second the
// command loop answers.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string buf;
    char root[32] = "/tmp/vb-XXXXXX";

    Child() {
        // Writing to a daemon that has exited now fails with an error, which the benchmark checks,
        // instead of raising a signal.
        std::signal(SIGPIPE, SIG_IGN);
        if (!::mkdtemp(root)) std::abort();
        int a[2], b[2];
        // Close-on-exec keeps the parent's pipe ends out of the daemon. If it inherited the write
        // end of its own input, it would never see end of file there. The copies made by dup2 stay
        // open.
        if (::pipe2(a, O_CLOEXEC) || ::pipe2(b, O_CLOEXEC)) std::abort();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, a[0], 0);
        posix_spawn_file_actions_adddup2(&fa, b[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::string env_root = std::string("VANTLE_SANDBOX=") + root;
        std::vector<char*> envp;
        // Inherited VANTLE_ variables are dropped, so the caller's settings don't reach the
        // daemon; only the sandbox root is added.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VANTLE_", 0) != 0) envp.push_back(*e);
        envp.push_back(env_root.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(VANTLED_BINARY), nullptr};
        if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) std::abort();
        posix_spawn_file_actions_destroy(&fa);
        ::close(a[0]);
        ::close(b[1]);
        in = a[1];
        out = b[0];
        // Taking this line here keeps later replies in step with their requests.
        read_line();  // daemon-ready
    }
    // Closing the daemon's input comes before the wait, which blocks until the daemon exits; its
    // folder is removed only afterwards.
    ~Child() {
        ::close(in);
        int st;
        ::waitpid(pid, &st, 0);
        ::close(out);
        std::string cmd = std::string("rm -rf ") + root;
        (void)!std::system(cmd.c_str());
    }
    // Bytes after the newline stay in buf for the next call: from "a\nb" it returns "a" and keeps
    // "b". End of file or a read error aborts.
    std::string read_line() {
        while (true) {
            auto nl = buf.find('\n');
            if (nl != std::string::npos) {
                std::string line = buf.substr(0, nl);
                buf.erase(0, nl + 1);
                return line;
            }
            char tmp[4096];
            ssize_t n = ::read(out, tmp, sizeof tmp);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) std::abort();
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }
};

void BM_StatusRoundTrip(benchmark::State& state) {
    Child c;
    const std::string req = "{\"id\":1,\"cmd\":\"status\"}\n";
    for (auto _ : state) {
        if (::write(c.in, req.data(), req.size()) != static_cast<ssize_t>(req.size())) std::abort();
        benchmark::DoNotOptimize(c.read_line());
    }
    state.SetItemsProcessed(state.iterations());
}
// The daemon works in another process, so the rate has to come from wall time.
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

}  // namespace
