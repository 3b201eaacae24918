// Child programs (the encoder program, the caption engine): how the daemon starts them
// and the guard that ends a child when the daemon is gone.
//
// Every child is started with posix_spawn (never a shell), with signals reset to their
// defaults and an empty signal mask, and with no descriptor of the daemon's besides the
// three standard streams it is given. Every child is reaped: a Child that is dropped
// before it was waited for is handed to a reaper thread.
//
// The guard is the daemon's own executable started again with VANTLE_CHILD_GUARD set to
// "{daemon pid}:{child pid}". A start-up hook in this file runs before main in every
// process started from the executable: in a guard it never returns (the process ends with
// the guard's exit status), otherwise it returns at once.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/processes.h"
#include "util/result.h"

namespace vantle {

// The only variables a child gets from the daemon's environment (exact names).
inline constexpr std::array<const char*, 11> CHILD_ENV_ALLOW_LIST = {
    "PATH",        "PATHEXT",      "SystemRoot",           "WINDIR",
    "TEMP",        "TMP",          "USERPROFILE",          "LOCALAPPDATA",
    "SystemDrive", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE"};

inline constexpr const char* CHILD_GUARD_VAR = "VANTLE_CHILD_GUARD";
inline constexpr const char* CHILD_GUARD_FOREIGN_PARENT_VAR = "VANTLE_CHILD_GUARD_FOREIGN_PARENT";
inline constexpr const char* CHILD_GUARD_ARG0 = "vantle-child-guard";

// A descriptor owned by one object and closed with it.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();

private:
    int fd_ = -1;
};

// How one standard stream of a child is connected.
struct ChildStdio {
    enum class Kind { Inherit, Null, Pipe, Fd };
    Kind kind = Kind::Inherit;
    int fd = -1;  // Kind::Fd: the caller's descriptor (it stays the caller's)

    static ChildStdio inherit() { return {}; }
    static ChildStdio null() { return {Kind::Null, -1}; }
    static ChildStdio piped() { return {Kind::Pipe, -1}; }
    static ChildStdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

// How a child ended.
struct ChildExit {
    int code = -1;   // the exit status, when it exited
    int signal = 0;  // the signal that ended it, else 0
    bool success() const { return signal == 0 && code == 0; }
    // "exit status: {code}" or "signal: {number}".
    std::string describe() const;
};

// A started child. Move-only.
class Child {
public:
    Child() = default;
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child not yet waited for is reaped by a detached thread when it ends.
    ~Child();

    pid_t pid() const { return pid_; }
    // The parent's ends of piped streams (invalid when that stream is not piped).
    OwnedFd& stdin_pipe() { return pipes_[0]; }
    OwnedFd& stdout_pipe() { return pipes_[1]; }
    OwnedFd& stderr_pipe() { return pipes_[2]; }

    // Waits for the child to end and reaps it.
    Result<ChildExit> wait();
    // Reaps the child when it has ended; none while it runs.
    Result<std::optional<ChildExit>> try_wait();
    // Waits for the child to end until `deadline` on `clock` and reaps it; none when it
    // still runs then. On the system clock the wait wakes as the child ends; another
    // clock (a test's manual one) is moved by its own sleep in short steps, with a look
    // at the child after each.
    Result<std::optional<ChildExit>> wait_until(platform::Clock::MonoTime deadline,
                                                const platform::Clock& clock = *platform::system_clock());
    // Sends a signal to the child alone (never to a process that reused its pid).
    Status kill(int sig);
    // A descriptor that becomes readable when the child ends (-1 when unavailable).
    int exit_fd() const { return watch_.fd(); }

private:
    friend class ChildCommand;
    void abandon();

    pid_t pid_ = 0;
    bool reaped_ = true;
    platform::ExitWatch watch_;
    OwnedFd pipes_[3];
};

// What a child that ran to completion wrote and how it ended.
struct ChildOutput {
    ChildExit status;
    std::string out;
    std::string err;
};

// A child program to start: the program path (no search along PATH), the arguments as
// a list, the environment, the working folder, the standard streams and the process
// group.
class ChildCommand {
public:
    explicit ChildCommand(std::filesystem::path program);

    ChildCommand& arg(std::string a);
    ChildCommand& args(const std::vector<std::string>& a);
    // Argument 0 (by default the program path).
    ChildCommand& arg0(std::string a);
    // The child inherits no variable; only the ones set afterwards.
    ChildCommand& env_clear();
    ChildCommand& env(std::string name, std::string value);
    ChildCommand& env_remove(std::string name);
    ChildCommand& current_dir(std::filesystem::path dir);
    ChildCommand& set_stdin(ChildStdio s);
    ChildCommand& set_stdout(ChildStdio s);
    ChildCommand& set_stderr(ChildStdio s);
    // Starts the child in a new process group whose id is its own pid.
    ChildCommand& own_process_group(bool yes = true);
    // Starts the child in a process group of its own and hands it to a guard that ends
    // the group when the daemon is gone first. Every child that can run for long (the
    // live encoder, a save's mux, exports, the caption engine) is started this way: a
    // daemon killed mid-job must not leave a program writing into the clip folder.
    ChildCommand& guarded(bool yes = true);

    const std::filesystem::path& program() const { return program_; }
    std::vector<std::string> argv() const;
    // The child's environment as "NAME=value" texts, in order.
    std::vector<std::string> environment() const;
    const std::optional<std::filesystem::path>& working_dir() const { return cwd_; }
    bool in_own_process_group() const { return own_group_ || guarded_; }
    bool is_guarded() const { return guarded_; }

    // Starts the child. The error is the system's text (for example when the program
    // does not exist or the working folder cannot be entered).
    Result<Child> spawn() const;
    // Runs the child to its end with standard output and error captured (standard
    // input from the null device unless set otherwise).
    Result<ChildOutput> output() const;

private:
    std::filesystem::path program_;
    std::optional<std::string> arg0_;
    std::vector<std::string> args_;
    bool env_cleared_ = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
    std::optional<std::filesystem::path> cwd_;
    ChildStdio stdio_[3];
    bool own_group_ = false;
    bool guarded_ = false;
};

// Reads a started child's piped standard output and error until both end (the child
// closed them or exited), appending each to its text; the pipes are closed on the way.
// An invalid pipe counts as already ended. Errors: the system's text when waiting for
// output fails (what was read so far stays in the texts).
Status drain_child_output(Child& child, std::string& out, std::string& err);

// Where a drain stops short: at a deadline of the system's steady clock, or once it has
// read more than `max_bytes` (both streams together).
struct DrainLimits {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::size_t max_bytes = SIZE_MAX;
};
// The same within `limits`: true when both streams ended, false when a limit came first
// (the pipes are then closed with the rest unread; the child runs on).
Result<bool> drain_child_output(Child& child, std::string& out, std::string& err, const DrainLimits& limits);

// Prepares a command for the encoder program or the caption engine: empties its
// environment and copies back only the allow-listed variables whose values are valid
// UTF-8, and makes the system temporary folder its working folder.
void clean_child_env(ChildCommand& cmd);

// Whether the program file at `path` is there (any kind of file; an empty path is not):
// the check a missing FFmpeg or caption program is told apart by.
bool program_file_exists(const std::string& path);

// Starts the guard of an already running child (which the caller placed in a process
// group of its own). Failures are logged ("child: no guard for {pid}: {error}") and the
// child runs on unguarded.
void spawn_child_guard(pid_t child_pid);

// "{daemon pid}:{child pid}" -> the pair; none unless both are decimal numbers of at
// least 2 (an optional sign, digits only, within 32 bits).
std::optional<std::pair<pid_t, pid_t>> parse_child_guard(std::string_view value) noexcept;

// The guard's work: waits for the child or the daemon to end, whichever comes first, and
// kills the child's process group when the daemon went first. 0 normally; 1 when the
// process watch failed. Uses only system calls (it runs before main).
int guard_child_process(pid_t daemon_pid, pid_t child_pid) noexcept;

// The start-up hook (runs before main). The program entry refers to it so that it is
// always linked into the executable.
extern "C" void GUARD_HOOK() noexcept;

}  // namespace vantle
