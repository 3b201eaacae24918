/*
 * Runs a throwaway PulseAudio server and its client programs as child processes of the test, all
 * confined to one temporary folder. Starting makes the folder, writes a server script, forks the
 * server and polls until its socket takes a connection. Later clients go through the same fork
 * helper with the same cleaned environment, and each sends its output to a file that can be quoted
 * in an error. Long-running clients are remembered by pid so that the destructor can end them
 * before the server and then delete the folder. A pid that has been reaped is forgotten, since the
 * system may hand the number to another process.
 */
#include "platform/linux/pulse/pulse_server.h"

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vantle::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so error messages can quote a log that may
// not exist.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits for `pid` until the deadline; its wait status, or -1 while it still runs.
int wait_child(pid_t pid, std::chrono::milliseconds within) {
    // With a time of zero the child is polled exactly once, because the deadline is checked only
    // after waitpid.
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // waitpid fails when the pid is no child of ours or was already reaped; callers then see
        // status 0, which counts as ended.
        if (r < 0) return 0;
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(5ms);
    }
}

// Whether a client can connect to the Unix socket at `path` now: the server binds its
// socket (the file appears) a moment before it listens on it.
bool accepts(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the one byte left out of the copy keep the path terminated; a longer
    // path would be cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Asks politely first, then forces, so it can block for up to 20 seconds. It also reaps the child,
// and a pid of zero or less is ignored, as kill would take it for a process group.
void end_child(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait_child(pid, 10s) == -1) {
        ::kill(pid, SIGKILL);
        (void)wait_child(pid, 10s);
    }
}

}  // namespace

std::vector<std::string> PulseServer::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        const std::string key = kv.substr(0, kv.find('='));
        // rfind from position 0 is a prefix test. These variables would lead a program to the
        // user's own sound server, settings or bus; they are dropped here and the private ones
        // appended below.
        if (key == "HOME" || key.rfind("XDG_", 0) == 0 || key.rfind("PULSE_", 0) == 0 || key == "DBUS_SESSION_BUS_ADDRESS")
            continue;
        env.push_back(kv);
    }
    env.push_back("HOME=" + dir_ + "/home");
    env.push_back("XDG_RUNTIME_DIR=" + dir_);
    env.push_back("XDG_CONFIG_HOME=" + dir_ + "/home/.config");
    env.push_back("PULSE_RUNTIME_PATH=" + dir_ + "/rt");
    env.push_back("PULSE_STATE_PATH=" + dir_ + "/state");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    return env;
}

// Success means only that the fork worked: a program that cannot be executed shows up later as
// exit status 127. The argument and environment arrays point into strings that must live until the
// fork, and they are built before it so that the child only makes system calls.
Result<pid_t> PulseServer::spawn(const std::vector<std::string>& argv, const std::string& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto env_text = environment();
    std::vector<char*> env;
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    // Forked rather than spawned: the child asks to be ended with the test process, so
    // a test that crashes (or is cut off) leaves no server behind.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return Err(output + ": " + std::strerror(errno));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the test process died before the prctl took hold, no death signal would ever come, so
        // the child checks that its parent is still the same.
        if (::getppid() != parent) ::_exit(127);
        // The copies made by dup2 lose the close-on-exec flag, so the program keeps descriptors 0
        // to 2 while the originals close.
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0) return Err(std::string("fork: ") + std::strerror(errno));
    return pid;
}

Result<std::unique_ptr<PulseServer>> PulseServer::start() {
    char tmpl[] = "/tmp/vpa-XXXXXX";  // short: socket paths are limited to 107 bytes
    if (!::mkdtemp(tmpl)) return Err("mkdtemp failed");
    // From here on the object owns the folder and the server, so each early return below cleans up
    // through the destructor.
    std::unique_ptr<PulseServer> s(new PulseServer());
    s->dir_ = tmpl;
    for (const char* sub : {"/home", "/home/.config", "/rt", "/state"}) ::mkdir((s->dir_ + sub).c_str(), 0700);
    const std::string socket = s->dir_ + "/native";
    s->address_ = "unix:" + socket;
    const std::string script = s->dir_ + "/server.pa";
    {
        std::ofstream out(script);
        out << "load-module module-null-sink sink_name=vantle_speakers rate=48000 channels=2 "
               "sink_properties=device.description=Speakers\n"
               "load-module module-sine-source source_name=vantle_mic rate=48000 frequency=440\n"
               "set-default-sink vantle_speakers\n"
               "set-default-source vantle_mic\n"
               // Last: once the socket exists, the devices above exist too.
               "load-module module-native-protocol-unix auth-anonymous=1 socket="
            << socket << "\n";
    }
    const std::string log = s->dir_ + "/server.log";
    // Staying in the foreground keeps the forked pid the server's own, which the waiting and
    // killing rely on.
    auto pid = s->spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                         "--system=no", "--high-priority=no", "--realtime=no", "--log-target=stderr",
                         "--log-level=error", "-F", script},
                        log);
    if (!pid.ok()) return Err(pid.error());
    s->server_ = *pid;
    const auto until = std::chrono::steady_clock::now() + 30s;
    struct stat st{};
    // The checks run from cheapest to surest: the path exists, it is a socket, and something
    // listens on it.
    while (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !accepts(socket)) {
        // Any result but -1 means the server has ended and been reaped, so its pid is cleared
        // before the destructor could signal it.
        if (wait_child(s->server_, 0ms) != -1) {
            s->server_ = -1;
            return Err("pulseaudio ended: " + read_text(log));
        }
        if (std::chrono::steady_clock::now() >= until) return Err("pulseaudio did not start: " + read_text(log));
        std::this_thread::sleep_for(10ms);
    }
    return s;
}

PulseServer::~PulseServer() {
    for (pid_t c : children_) end_child(c);
    end_child(server_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"pactl", "--server=" + address_};
    argv.insert(argv.end(), args.begin(), args.end());
    // Each call overwrites this file, so calls on one server must not overlap.
    const std::string out = dir_ + "/pactl.out";
    auto pid = spawn(argv, out);
    if (!pid.ok()) return Err(pid.error());
    const int status = wait_child(*pid, 60s);
    if (status == -1) {
        end_child(*pid);
        return Err("pactl did not end");
    }
    std::string text = read_text(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Err("pactl failed: " + text);
    return text;
}

Result<pid_t> PulseServer::play_tone(double hz) {
    auto pid = spawn({VANTLE_PULSE_TONE_PATH, address_, std::to_string(hz)},
                     dir_ + "/tone-" + std::to_string(children_.size()) + ".log");
    if (!pid.ok()) return Err(pid.error());
    children_.push_back(*pid);
    return *pid;
}

Result<pid_t> PulseServer::record(const std::string& source, const std::string& file) {
    // ffmpeg rather than parecord: on an interrupt it writes out what it holds.
    auto pid = spawn({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "pulse", "-server", address_, "-i", source, "-ac",
                      "1", "-ar", "48000", "-f", "s16le", "-y", file},
                     file + ".log");
    if (!pid.ok()) return Err(pid.error());
    children_.push_back(*pid);
    return *pid;
}

void PulseServer::stop_recording(pid_t pid) {
    ::kill(pid, SIGINT);
    if (wait_child(pid, 10s) == -1) end_child(pid);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
}

void PulseServer::kill_now() {
    if (server_ <= 0) return;
    ::kill(server_, SIGKILL);
    (void)wait_child(server_, 10s);
    server_ = -1;
}

}  // namespace vantle::testing
