#include "core/child_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "core/log.h"
#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"

extern char** environ;

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kGuardThreadStack = 64 * 1024;
constexpr std::size_t kReaperThreadStack = 64 * 1024;
// A wait with a deadline looks again at least this often (a poll's time-out is an int).
constexpr auto kLongestPoll = std::chrono::seconds(60);
// The step of a wait without the child's exit descriptor, or on a clock other than the
// system's.
constexpr auto kWaitStep = std::chrono::milliseconds(10);

// Waits for `pid` and reaps it.
Result<ChildExit> wait_pid(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        return Err(errno_text(errno));
    }
    ChildExit out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return out;
}

// Pipes whose ends are above the standard streams, so that connecting one child stream
// never overwrites the source of another.
Status make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err(errno_text(errno));
    OwnedFd r(fds[0]), w(fds[1]);
    for (OwnedFd* end : {&r, &w}) {
        if (end->get() > STDERR_FILENO) continue;
        const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) return Err(errno_text(errno));
        *end = OwnedFd(moved);
    }
    read_end = std::move(r);
    write_end = std::move(w);
    return Ok();
}

std::string_view env_name(std::string_view entry) {
    const auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// The system temporary folder, when it is a folder that can be entered; the root
// otherwise, so a broken TMPDIR never keeps a child from starting.
fs::path child_working_folder() {
    for (const fs::path& dir : {platform::system_temp_dir(), fs::path("/tmp")}) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dir;
    }
    return fs::path("/");
}

}  // namespace

// ---- descriptors and children ------------------------------------------------------

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string ChildExit::describe() const {
    if (signal != 0) return fmt::format("signal: {}", signal);
    return fmt::format("exit status: {}", code);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_), watch_(std::move(other.watch_)) {
    for (int i = 0; i < 3; ++i) pipes_[i] = std::move(other.pipes_[i]);
    other.pid_ = 0;
    other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        abandon();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        watch_ = std::move(other.watch_);
        for (int i = 0; i < 3; ++i) pipes_[i] = std::move(other.pipes_[i]);
        other.pid_ = 0;
        other.reaped_ = true;
    }
    return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() {
    for (auto& p : pipes_) p.reset();
    watch_ = platform::ExitWatch();
    if (pid_ <= 0 || reaped_) return;
    const pid_t pid = pid_;
    pid_ = 0;
    reaped_ = true;
    auto t = spawn_named_thread("child-reaper", [pid] { (void)wait_pid(pid); }, kReaperThreadStack);
    if (t.ok()) {
        t->detach();
        return;
    }
    // No thread to wait with: reap it now when it has already ended.
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
}

Result<ChildExit> Child::wait() {
    if (pid_ <= 0) return Err("no child");
    if (reaped_) return Err("the child was already waited for");
    auto r = wait_pid(pid_);
    if (r.ok()) {
        reaped_ = true;
        watch_ = platform::ExitWatch();
    }
    return r;
}

Result<std::optional<ChildExit>> Child::try_wait() {
    if (pid_ <= 0) return Err("no child");
    if (reaped_) return Err("the child was already waited for");
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return Err(errno_text(errno));
    if (r == 0) return std::optional<ChildExit>();
    reaped_ = true;
    watch_ = platform::ExitWatch();
    ChildExit out;
    if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
    return std::optional<ChildExit>(out);
}

Result<std::optional<ChildExit>> Child::wait_until(platform::Clock::MonoTime deadline,
                                                   const platform::Clock& clock) {
    using std::chrono::milliseconds;
    // Only the system clock's time passes while a descriptor is polled.
    const bool real_time = &clock == platform::system_clock().get();
    while (true) {
        auto ended = try_wait();
        if (!ended.ok() || *ended) return ended;
        const auto left = deadline - clock.now();
        if (left <= std::chrono::nanoseconds::zero()) return std::optional<ChildExit>();
        if (real_time && exit_fd() >= 0) {
            const auto wait_ms = std::chrono::ceil<milliseconds>(std::min<std::chrono::nanoseconds>(left, kLongestPoll));
            pollfd p{exit_fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait_ms.count())) < 0 && errno != EINTR) return Err(errno_text(errno));
        } else {
            clock.sleep_for(std::min<std::chrono::nanoseconds>(left, kWaitStep));
        }
    }
}

Status Child::kill(int sig) {
    if (pid_ <= 0 || reaped_) return Err("the child has ended");
    if (watch_.valid()) return watch_.signal(sig);
    if (::kill(pid_, sig) != 0) return Err(errno_text(errno));
    return Ok();
}

// ---- commands ------------------------------------------------------------------------

ChildCommand::ChildCommand(fs::path program) : program_(std::move(program)) {}

ChildCommand& ChildCommand::arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
}

ChildCommand& ChildCommand::args(const std::vector<std::string>& a) {
    args_.insert(args_.end(), a.begin(), a.end());
    return *this;
}

ChildCommand& ChildCommand::arg0(std::string a) {
    arg0_ = std::move(a);
    return *this;
}

ChildCommand& ChildCommand::env_clear() {
    env_cleared_ = true;
    env_changes_.clear();
    return *this;
}

ChildCommand& ChildCommand::env(std::string name, std::string value) {
    env_changes_.emplace_back(std::move(name), std::move(value));
    return *this;
}

ChildCommand& ChildCommand::env_remove(std::string name) {
    env_changes_.emplace_back(std::move(name), std::nullopt);
    return *this;
}

ChildCommand& ChildCommand::current_dir(fs::path dir) {
    cwd_ = std::move(dir);
    return *this;
}

ChildCommand& ChildCommand::set_stdin(ChildStdio s) {
    stdio_[0] = s;
    return *this;
}

ChildCommand& ChildCommand::set_stdout(ChildStdio s) {
    stdio_[1] = s;
    return *this;
}

ChildCommand& ChildCommand::set_stderr(ChildStdio s) {
    stdio_[2] = s;
    return *this;
}

ChildCommand& ChildCommand::own_process_group(bool yes) {
    own_group_ = yes;
    return *this;
}

ChildCommand& ChildCommand::guarded(bool yes) {
    guarded_ = yes;
    return *this;
}

std::vector<std::string> ChildCommand::argv() const {
    std::vector<std::string> out;
    out.reserve(args_.size() + 1);
    out.push_back(arg0_ ? *arg0_ : program_.string());
    out.insert(out.end(), args_.begin(), args_.end());
    return out;
}

std::vector<std::string> ChildCommand::environment() const {
    std::vector<std::string> out;
    if (!env_cleared_) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    }
    for (const auto& [name, value] : env_changes_) {
        std::erase_if(out, [&](const std::string& entry) { return env_name(entry) == name; });
        if (value) out.push_back(name + "=" + *value);
    }
    return out;
}

Result<Child> ChildCommand::spawn() const {
    Child child;
    OwnedFd child_ends[3];
    OwnedFd moved_fds[3];  // caller descriptors below 3, copied above the standard streams
    for (int i = 0; i < 3; ++i) {
        if (stdio_[i].kind == ChildStdio::Kind::Pipe) {
            OwnedFd r, w;
            VANTLE_TRY(make_pipe(r, w));
            if (i == 0) {
                child_ends[i] = std::move(r);
                child.pipes_[i] = std::move(w);
            } else {
                child_ends[i] = std::move(w);
                child.pipes_[i] = std::move(r);
            }
        } else if (stdio_[i].kind == ChildStdio::Kind::Fd && stdio_[i].fd <= STDERR_FILENO &&
                   stdio_[i].fd != i) {
            const int copy = ::fcntl(stdio_[i].fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (copy < 0) return Err(errno_text(errno));
            moved_fds[i] = OwnedFd(copy);
        }
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    int rc = 0;
    for (int i = 0; i < 3 && rc == 0; ++i) {
        switch (stdio_[i].kind) {
            case ChildStdio::Kind::Inherit:
                break;
            case ChildStdio::Kind::Null:
                rc = posix_spawn_file_actions_addopen(&fa, i, "/dev/null",
                                                      i == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case ChildStdio::Kind::Pipe:
                rc = posix_spawn_file_actions_adddup2(&fa, child_ends[i].get(), i);
                break;
            case ChildStdio::Kind::Fd:
                rc = posix_spawn_file_actions_adddup2(
                    &fa, moved_fds[i].valid() ? moved_fds[i].get() : stdio_[i].fd, i);
                break;
        }
    }
    if (rc == 0 && cwd_) rc = posix_spawn_file_actions_addchdir_np(&fa, cwd_->c_str());
    // Every descriptor of the daemon is close-on-exec already; this also covers any
    // descriptor a library opened without the flag.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);

    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The guard kills the child's whole group, so a guarded child always has its own.
    const bool own_group = in_own_process_group();
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0 && own_group) rc = posix_spawnattr_setpgroup(&attr, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_text = argv();
    std::vector<std::string> env_text = environment();
    std::vector<char*> argv_ptrs, env_ptrs;
    for (auto& a : argv_text) argv_ptrs.push_back(a.data());
    argv_ptrs.push_back(nullptr);
    for (auto& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    pid_t pid = 0;
    if (rc == 0)
        rc = ::posix_spawn(&pid, program_.c_str(), &fa, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Err(errno_text(rc));

    child.pid_ = pid;
    child.reaped_ = false;
    // The child cannot have been reaped yet, so the pid still names it.
    if (auto w = platform::ExitWatch::open(pid); w.ok()) child.watch_ = std::move(*w);
    if (guarded_) spawn_child_guard(pid);
    return child;
}

Result<ChildOutput> ChildCommand::output() const {
    ChildCommand cmd = *this;
    cmd.set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::piped());
    if (cmd.stdio_[0].kind == ChildStdio::Kind::Inherit) cmd.set_stdin(ChildStdio::null());
    VANTLE_ASSIGN_OR_RETURN(Child child, cmd.spawn());

    ChildOutput result;
    VANTLE_TRY(drain_child_output(child, result.out, result.err));
    VANTLE_ASSIGN_OR_RETURN(result.status, child.wait());
    return result;
}

Status drain_child_output(Child& child, std::string& out, std::string& err) {
    VANTLE_TRY(drain_child_output(child, out, err, DrainLimits{}));
    return Ok();
}

Result<bool> drain_child_output(Child& child, std::string& out, std::string& err, const DrainLimits& limits) {
    using std::chrono::milliseconds;
    std::string* sinks[2] = {&out, &err};
    OwnedFd* fds[2] = {&child.stdout_pipe(), &child.stderr_pipe()};
    const auto stop_short = [&] {
        fds[0]->reset();
        fds[1]->reset();
        return false;
    };
    std::size_t taken = 0;
    char buf[65536];
    while (fds[0]->valid() || fds[1]->valid()) {
        if (taken > limits.max_bytes) return stop_short();
        int timeout_ms = -1;
        if (limits.deadline) {
            const auto left = *limits.deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::nanoseconds::zero()) return stop_short();
            timeout_ms = static_cast<int>(
                std::chrono::ceil<milliseconds>(std::min<std::chrono::nanoseconds>(left, kLongestPoll)).count());
        }
        pollfd p[2] = {{fds[0]->get(), POLLIN, 0}, {fds[1]->get(), POLLIN, 0}};
        const int n = ::poll(p, 2, timeout_ms);  // a closed (-1) entry is left out by poll
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno_text(errno));
        for (int i = 0; i < 2; ++i) {
            if (p[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                fds[i]->reset();
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(got));
            taken += static_cast<std::size_t>(got);
        }
    }
    return true;
}

// ---- the daemon's side of children ---------------------------------------------------

bool program_file_exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void clean_child_env(ChildCommand& cmd) {
    cmd.env_clear();
    for (const char* name : CHILD_ENV_ALLOW_LIST) {
        const char* value = std::getenv(name);
        if (value == nullptr || !text::is_valid_utf8(value)) continue;
        cmd.env(name, value);
    }
    cmd.current_dir(child_working_folder());
}

void spawn_child_guard(pid_t child_pid) {
    // The running image itself: this also works when the file was replaced or removed
    // since the daemon started, and the guard then runs the same code as the daemon.
    ChildCommand cmd("/proc/self/exe");
    cmd.arg0(CHILD_GUARD_ARG0)
        .env(CHILD_GUARD_VAR, fmt::format("{}:{}", ::getpid(), child_pid))
        .env_remove(CHILD_GUARD_FOREIGN_PARENT_VAR)
        .set_stdin(ChildStdio::null())
        .set_stdout(ChildStdio::null())
        .set_stderr(ChildStdio::null());
    auto guard = cmd.spawn();
    if (!guard.ok()) {
        write_log_line(fmt::format("child: no guard for {}: {}", child_pid, guard.error()));
        return;
    }
    auto holder = std::make_shared<Child>(std::move(*guard));
    auto t = spawn_named_thread("child-guard", [holder] { (void)holder->wait(); },
                                kGuardThreadStack);
    // Without the thread the handle is dropped, which hands the guard to a reaper.
    if (t.ok()) t->detach();
}

// ---- the guard -------------------------------------------------------------------------
//
// Everything below runs in the start-up hook, before main and before the other static
// initialisers of the program: no allocation, no C++ runtime, only system calls.

namespace {

// A signed 32-bit decimal: an optional sign, then one or more digits, nothing else.
bool parse_i32(std::string_view s, long long& out) noexcept {
    if (s.empty()) return false;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL) return false;
    }
    if (negative) value = -value;
    if (value > 2147483647LL || value < -2147483648LL) return false;
    out = value;
    return true;
}

const char* raw_getenv(const char* name) noexcept {
    const std::size_t len = std::strlen(name);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, name, len) == 0 && (*e)[len] == '=') return *e + len + 1;
    }
    return nullptr;
}

int raw_pidfd_open(pid_t pid) noexcept {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The parent of `pid` from /proc/<pid>/stat ("pid (name) state ppid ...").
bool raw_parent_of(pid_t pid, pid_t& parent) noexcept {
    char path[32] = "/proc/";
    char digits[16];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(pid); n == 0 || v != 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = 6;
    while (n > 0) path[at++] = digits[--n];
    for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[at++] = *tail;
    path[at] = '\0';

    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[1024];
    std::size_t len = 0;
    while (len < sizeof buf) {
        const ssize_t got = ::read(fd, buf + len, sizeof buf - len);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        len += static_cast<std::size_t>(got);
    }
    ::close(fd);
    std::size_t close_paren = len;
    for (std::size_t i = 0; i < len; ++i)
        if (buf[i] == ')') close_paren = i;
    // ") S " then the parent's digits.
    std::size_t i = close_paren + 4;
    if (close_paren == len || i >= len || buf[close_paren + 1] != ' ' ||
        buf[close_paren + 3] != ' ')
        return false;
    long long value = 0;
    std::size_t start = i;
    while (i < len && buf[i] >= '0' && buf[i] <= '9') value = value * 10 + (buf[i++] - '0');
    if (i == start) return false;
    parent = static_cast<pid_t>(value);
    return true;
}

// Kills the child's process group, then the child; the guard's work is done.
int kill_child(pid_t child_pid, int child_fd) noexcept {
    (void)::kill(-child_pid, SIGKILL);
    // Through the child's descriptor when there is one, so a reused pid is never hit.
    if (child_fd < 0 || ::syscall(SYS_pidfd_send_signal, child_fd, SIGKILL, nullptr, 0) != 0)
        (void)::kill(child_pid, SIGKILL);
    return 0;
}

int watch_both(pid_t daemon_pid, pid_t child_pid, int child_fd) noexcept {
    // The pid must still name the daemon's own child, not a process that reused it.
    const pid_t own_parent = ::getppid();
    pid_t child_parent = 0;
    if (!raw_parent_of(child_pid, child_parent) || child_parent != own_parent) return 0;

    // A guard whose parent is not the daemon (the daemon is gone already) kills at once,
    // unless it was started that way on purpose.
    if (daemon_pid != own_parent && raw_getenv(CHILD_GUARD_FOREIGN_PARENT_VAR) == nullptr)
        return kill_child(child_pid, child_fd);
    const int daemon_fd = raw_pidfd_open(daemon_pid);
    if (daemon_fd < 0) return kill_child(child_pid, child_fd);

    pollfd fds[2] = {{child_fd, POLLIN, 0}, {daemon_fd, POLLIN, 0}};
    int status;
    while (true) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            status = 1;
            break;
        }
        // The child's end wins even when both ended together: nothing to kill then.
        if (fds[0].revents != 0) {
            status = 0;
            break;
        }
        if (fds[1].revents != 0) {
            status = kill_child(child_pid, child_fd);
            break;
        }
    }
    ::close(daemon_fd);
    return status;
}

}  // namespace

std::optional<std::pair<pid_t, pid_t>> parse_child_guard(std::string_view value) noexcept {
    // Digits, signs and one colon are all ASCII: any other byte (so any byte of an
    // invalid UTF-8 sequence) makes the value unusable below.
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    long long daemon = 0, child = 0;
    if (!parse_i32(value.substr(0, colon), daemon) || !parse_i32(value.substr(colon + 1), child))
        return std::nullopt;
    if (daemon < 2 || child < 2) return std::nullopt;
    return std::make_pair(static_cast<pid_t>(daemon), static_cast<pid_t>(child));
}

int guard_child_process(pid_t daemon_pid, pid_t child_pid) noexcept {
    const int child_fd = raw_pidfd_open(child_pid);
    if (child_fd < 0) {
        // Without process descriptors nothing can be watched; otherwise the child is
        // already gone (or cannot be watched): nothing to guard.
        return errno == ENOSYS ? 1 : 0;
    }
    const int status = watch_both(daemon_pid, child_pid, child_fd);
    ::close(child_fd);
    return status;
}

extern "C" void GUARD_HOOK() noexcept {
    const char* value = raw_getenv(CHILD_GUARD_VAR);
    if (value == nullptr) return;
    const auto pids = parse_child_guard(value);
    if (!pids) ::_exit(2);
    ::_exit(guard_child_process(pids->first, pids->second));
}

namespace {
// Runs before the other initialisers of the program, so a guard starts nothing of the
// daemon's.
__attribute__((constructor(101))) void run_guard_hook() { GUARD_HOOK(); }
}  // namespace

}  // namespace vantle
