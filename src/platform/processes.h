// The machine's processes: the process table, parents, the running executable, and
// watching a process for its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::platform {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t parent = 0;
    // The basename of the executable; else of argv[0]; else the kernel's short name
    // (when the executable cannot be read or was deleted). A process of Wine goes by the
    // Windows program it runs, one of a script interpreter by its script.
    std::string name;
    // The executable's path, when it can be read and still exists; for a script
    // interpreter's process, its script's (none when the script cannot be found).
    std::optional<std::filesystem::path> exe;
    // When the process started, in a unit of the system's choosing that stays the same
    // for the life of one process (with the pid it names one process run).
    std::uint64_t start_time = 0;
    // For a process named by the script it runs, the interpreter's own names, which the
    // user may still name it by: its executable's file name and path ("python3.11",
    // "/usr/bin/python3.11") and the program its command line started ("python3", or
    // "/usr/bin/python3" from a "#!" line).
    // `shell`: the interpreter is a command shell (sh, bash, ...), which shows no window
    // of its own: its script at most starts a program that does.
    struct Interpreter {
        std::string name;
        std::optional<std::filesystem::path> exe;
        std::string command;
        bool shell = false;
        bool operator==(const Interpreter&) const = default;
    };
    std::optional<Interpreter> interpreter{};
    // For an interpreter's process that runs no script file, what its command line runs
    // when that is one program of many the interpreter runs: a Python module ("-m game"),
    // a Java program's jar ("-jar /opt/game/launcher.jar", its path resolved as the
    // process found it) or main class ("game.Main"). Empty otherwise.
    std::string runs{};
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    // Every process that can be seen, in pid order. Processes that end while the table
    // is read are left out.
    virtual std::vector<ProcessInfo> snapshot() const = 0;
    // One process, or none when it does not exist (any more).
    virtual std::optional<ProcessInfo> process(pid_t pid) const = 0;
    // The command-line arguments of one process (program name first), or none when the
    // process does not exist or they cannot be read. A word cut by the read's limit
    // (1 MiB) is left out.
    virtual std::optional<std::vector<std::string>> arguments(pid_t pid) const {
        (void)pid;
        return std::nullopt;
    }
};

// The table of this machine.
std::shared_ptr<ProcessTable> system_process_table();

// The parent process id of `pid`, or none when that process does not exist.
std::optional<pid_t> parent_pid(pid_t pid);

// The path of the running executable, as the system reports it.
Result<std::filesystem::path> current_executable();

// Watches one process for its exit through a descriptor that becomes readable when the
// process has ended. Unlike a bare pid, the descriptor keeps naming the same process
// after it ended, so a signal sent through it never reaches a process that reused the pid.
class ExitWatch {
public:
    ExitWatch() = default;
    ExitWatch(ExitWatch&& other) noexcept;
    ExitWatch& operator=(ExitWatch&& other) noexcept;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch();

    // Fails with the system's text when the process does not exist or cannot be watched.
    static Result<ExitWatch> open(pid_t pid);

    bool valid() const { return fd_ >= 0; }
    pid_t pid() const { return pid_; }
    // Readable (poll) once the process has ended; close-on-exec.
    int fd() const { return fd_; }
    // True once the process has ended; waits at most `timeout` (none: without limit).
    Result<bool> wait(std::optional<std::chrono::milliseconds> timeout) const;
    // Sends a signal to the watched process (and only to it).
    Status signal(int sig) const;

private:
    int fd_ = -1;
    pid_t pid_ = 0;
};

}  // namespace vantle::platform
