#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/core.h>

#include "platform/linux/interpreters.h"
#include "platform/linux/shell_wrappers.h"
#include "util/atomic_file.h"

namespace vantle::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

// A /proc file in one piece (they are small and generated on each read).
std::optional<std::string> read_proc_file(const std::string& path, std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    while (out.size() < max_bytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_link(const std::string& path) {
    std::string buf(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
        if (buf.size() >= 65536) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

struct StatFields {
    std::string comm;
    pid_t parent = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot (field 22)
};

// "/proc/<pid>/stat" is "pid (comm) state ppid ...". The short name may itself hold
// spaces and ")", so it ends at the last ")".
std::optional<StatFields> read_stat(pid_t pid) {
    auto text = read_proc_file(fmt::format("/proc/{}/stat", pid), 4096);
    if (!text) return std::nullopt;
    const auto open = text->find('(');
    const auto close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    StatFields out;
    out.comm = text->substr(open + 1, close - open - 1);
    // ") S ppid"
    std::string_view rest(*text);
    rest.remove_prefix(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    rest.remove_prefix(3);
    int ppid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
    if (ec != std::errc() || end == rest.data()) return std::nullopt;
    out.parent = static_cast<pid_t>(ppid);
    // Fields after the parent: pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads itrealvalue starttime.
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    for (int field = 5; field <= 22; ++field) {
        const auto space = rest.find(' ');
        if (space == std::string_view::npos) return out;
        rest.remove_prefix(space + 1);
    }
    std::uint64_t start = 0;
    auto [start_end, start_ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    if (start_ec == std::errc() && start_end != rest.data()) out.start_time = start;
    return out;
}

std::string basename_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The words of a process's command line, its program first; none when it cannot be read.
// A command line longer than `max_bytes` is read that far: its last word, cut there, is
// left out (a piece of a script's path would name the wrong file).
std::optional<std::vector<std::string>> command_words(pid_t pid, std::size_t max_bytes) {
    auto cmdline = read_proc_file(fmt::format("/proc/{}/cmdline", pid), max_bytes);
    if (!cmdline) return std::nullopt;
    const bool cut = cmdline->size() >= max_bytes && cmdline->back() != '\0';
    std::vector<std::string> out;
    std::string_view rest(*cmdline);
    while (!rest.empty()) {
        const auto nul = rest.find('\0');
        out.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos) break;
        rest.remove_prefix(nul + 1);
    }
    if (cut && !out.empty()) out.pop_back();
    return out;
}

// The command line as far as naming a process needs it (a Windows program's or a
// script's path).
constexpr std::size_t kNamingCommandLine = 65536;

// A process Wine or Proton runs (its executable is a `wine*` loader or preloader) goes
// by the Windows program in its command line: the first argument naming an .exe, the
// part after its last `\` or `/`. None when there is no such argument (wineserver).
std::optional<std::string> windows_program_of(const std::vector<std::string>& args) {
    for (const std::string_view arg : args) {
        if (arg.size() < 5) continue;
        std::string tail(arg.substr(arg.size() - 4));
        for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (tail != ".exe") continue;
        const auto cut = arg.find_last_of("\\/");
        std::string name(cut == std::string_view::npos ? arg : arg.substr(cut + 1));
        if (name.size() > 4) return name;
    }
    return std::nullopt;
}

// A path a process was given on its command line, as the process found it: from its
// working folder when relative, links resolved. None when that cannot be told (the
// file is gone, or lies inside another mount namespace).
std::optional<fs::path> path_the_process_found(pid_t pid, const std::string& word) {
    fs::path path(word);
    if (path.is_relative()) {
        const auto cwd = read_link(fmt::format("/proc/{}/cwd", pid));
        if (!cwd) return std::nullopt;
        path = fs::path(*cwd) / path;
    }
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

// A script interpreter's process (python3.11, perl, sh, ...) goes by the script it runs,
// as a program of its own would: the script's file name and path, found the way the
// interpreter found it (relative to the process's working folder, links resolved). A
// script that cannot be found (removed since, or inside another mount namespace) still
// gives its name, without a path. Nothing changes when the command line names no
// script (`sh -c ...`, `python3 -m ...`).
void name_by_script(pid_t pid, const std::vector<std::string>& args, ProcessInfo& info) {
    const auto at = script_argument(info.name, args);
    if (!at) return;
    const std::string& word = args[*at];
    std::string name = basename_of(word);
    if (name.empty()) return;
    info.interpreter = ProcessInfo::Interpreter{info.name, info.exe, args.front(), is_shell(info.name)};
    if (auto real = path_the_process_found(pid, word)) {
        std::error_code ec;
        if (fs::is_regular_file(*real, ec)) {
            info.name = real->filename().native();
            info.exe = std::move(*real);
            return;
        }
    }
    info.name = std::move(name);
    info.exe.reset();
}

// An interpreter's process that runs no script file (`python3 -m game`, `java -jar
// launcher.jar`) keeps its interpreter's name, and says what its command line runs, a
// jar's path found as the process found it.
void name_run_target(pid_t pid, const std::vector<std::string>& args, ProcessInfo& info) {
    auto target = run_target(info.name, args);
    if (!target) return;
    if (target->jar)
        if (auto real = path_the_process_found(pid, args[*target->jar])) target->text = "-jar " + real->native();
    info.runs = std::move(target->text);
}

std::optional<ProcessInfo> read_process(pid_t pid) {
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    ProcessInfo info;
    info.pid = pid;
    info.parent = stat->parent;
    info.start_time = stat->start_time;
    auto exe = read_link(fmt::format("/proc/{}/exe", pid));
    const bool deleted =
        exe && exe->size() >= kDeletedSuffix.size() &&
        std::string_view(*exe).substr(exe->size() - kDeletedSuffix.size()) == kDeletedSuffix;
    std::optional<std::vector<std::string>> args;
    if (exe && !deleted && !exe->empty()) {
        info.exe = fs::path(*exe);
        info.name = basename_of(*exe);
        const bool wine = info.name.starts_with("wine");
        const bool java = info.name == "java" || info.name == "javaw";
        if (wine || java || is_script_interpreter(info.name)) args = command_words(pid, kNamingCommandLine);
        if (!args) return info;
        if (wine) {
            if (auto windows = windows_program_of(*args)) info.name = std::move(*windows);
        } else {
            name_by_script(pid, *args, info);
            if (!info.interpreter) name_run_target(pid, *args, info);
        }
        return info;
    }
    // Without the executable: the program the command line names, else the kernel's
    // short name (which for a "#!" script is the script's name).
    args = command_words(pid, kNamingCommandLine);
    if (args && !args->empty()) info.name = basename_of(args->front());
    if (info.name.empty()) {
        info.name = stat->comm;
    } else if (args && is_script_interpreter(info.name)) {
        name_by_script(pid, *args, info);
        if (!info.interpreter) name_run_target(pid, *args, info);
    }
    return info;
}

std::optional<pid_t> pid_from_name(const char* name) {
    int pid = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [p, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

class ProcTable final : public ProcessTable {
public:
    std::vector<ProcessInfo> snapshot() const override {
        std::vector<ProcessInfo> out;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return out;
        while (dirent* entry = ::readdir(dir)) {
            auto pid = pid_from_name(entry->d_name);
            if (!pid) continue;
            if (auto info = read_process(*pid)) out.push_back(std::move(*info));
        }
        ::closedir(dir);
        std::sort(out.begin(), out.end(),
                  [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
        return out;
    }

    std::optional<ProcessInfo> process(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        return read_process(pid);
    }

    std::optional<std::vector<std::string>> arguments(pid_t pid) const override {
        if (pid <= 0) return std::nullopt;
        return command_words(pid, 1 << 20);
    }
};

int pidfd_open(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::shared_ptr<ProcessTable> system_process_table() {
    static const std::shared_ptr<ProcessTable> table = std::make_shared<ProcTable>();
    return table;
}

std::optional<pid_t> parent_pid(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return stat->parent;
}

Result<fs::path> current_executable() {
    auto exe = read_link("/proc/self/exe");
    if (!exe) return Err(errno_text(errno));
    return fs::path(*exe);
}

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
    other.fd_ = -1;
}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        pid_ = other.pid_;
        other.fd_ = -1;
    }
    return *this;
}

ExitWatch::~ExitWatch() {
    if (fd_ >= 0) ::close(fd_);
}

Result<ExitWatch> ExitWatch::open(pid_t pid) {
    if (pid <= 0) return Err(errno_text(ESRCH));
    const int fd = pidfd_open(pid);  // pidfds are always close-on-exec
    if (fd < 0) return Err(errno_text(errno));
    ExitWatch w;
    w.fd_ = fd;
    w.pid_ = pid;
    return w;
}

Result<bool> ExitWatch::wait(std::optional<std::chrono::milliseconds> timeout) const {
    if (fd_ < 0) return Err("no process is watched");
    const auto deadline =
        timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point{};
    while (true) {
        int wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                left.count(), 0, std::numeric_limits<int>::max()));
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno_text(errno));
        return n > 0;
    }
}

Status ExitWatch::signal(int sig) const {
    if (fd_ < 0) return Err("no process is watched");
    if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0)
        return Err(errno_text(errno));
    return Ok();
}

}  // namespace vantle::platform
