/*
 * Runs the real daemon as a child process and lets tests talk to it over its pipes, with helpers
 * for files, fake game processes and the simulator's control socket. The constructor builds a
 * closed-off environment, spawns the daemon and starts a reader thread per output pipe; these fill
 * shared buffers under one mutex and wake the waiting methods. Requests go out through stdin, and
 * a reply or event is matched among the buffered lines and marked as taken, so that no later wait
 * returns it again. Files the daemon reads at startup have to be written before it is constructed.
 * Its destructor closes stdin, waits for the exit and kills the process only if that fails.
 */
#include "e2e/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "platform/sim/process_scope.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vantle::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // `mkdtemp` replaces the X characters in place, so this has to be a writable array. The short
    // path also leaves room for socket names, which have to fit in the small `sun_path` field.
    char tmpl[] = "/tmp/vt-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a file that cannot be removed, which
    // matters in a destructor.
    fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

fs::path daemon_with_encoder(const fs::path& bin, const std::string& encoder_script) {
    fs::create_directories(bin / "binaries");
    std::error_code ec;
    // A hard link needs both paths on one file system; otherwise the copy below takes over. `bin`
    // must not hold a `vantled` yet, since the link would fail and the copy then throw.
    fs::create_hard_link(vantled_binary(), bin / "vantled", ec);
    if (ec) fs::copy_file(vantled_binary(), bin / "vantled");
    write_file(bin / "binaries" / "vantle-encoder", encoder_script);
    fs::permissions(bin / "binaries" / "vantle-encoder", fs::perms::owner_all);
    return bin / "vantled";
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    // A missing file reads as empty, so callers can poll for one that is still to be written.
    if (!f) return {};
    // Sized from the file's length in one read; what a file that grows, or one whose
    // length says nothing (a /proc file), holds beyond it is read on.
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    std::string bytes;
    if (!ec && size > 0) {
        bytes.resize(static_cast<std::size_t>(size));
        f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A file that shrank after its size was taken gives fewer bytes than asked for; the unused
        // tail is cut off.
        bytes.resize(static_cast<std::size_t>(f.gcount()));
    }
    // A short read has set the stream's fail state, so this runs only when the sized read was
    // complete or was skipped.
    if (f) {
        std::ostringstream rest;
        rest << f.rdbuf();
        bytes += rest.str();
    }
    return bytes;
}

fs::path normal_mode_config_dir(const fs::path& root) { return root / "home" / ".config" / "vantle"; }

std::unique_ptr<Daemon> start_normal_mode(const fs::path& root, const fs::path& test_network,
                                          std::map<std::string, std::optional<std::string>> env) {
    Daemon::Options o;
    o.normal_mode = true;
    o.root = root;
    o.test_network = test_network;
    o.env = std::move(env);
    auto d = std::make_unique<Daemon>(o);
    // A failed start is reported but does not throw: the caller gets the daemon in either case.
    // With an empty `test_network` the constructor writes its own hook file.
    EXPECT_TRUE(d->wait_event("daemon-ready")) << d->stderr_text();
    return d;
}

// Puts a stored sign-in where a normal-mode daemon with the same `root` will look for it. The
// folder is restricted to the owner before the token is written, and without `session_json` only
// the token exists.
void plant_session(const fs::path& root, const std::string& token, const std::optional<std::string>& session_json) {
    const fs::path config = normal_mode_config_dir(root);
    const fs::path file = config / "secrets" / "vantle-desktop.tokens";
    fs::create_directories(file.parent_path());
    fs::permissions(file.parent_path(), fs::perms::owner_all);
    write_file(file, token);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (session_json) {
        write_file(config / "session.json", *session_json);
        fs::permissions(config / "session.json", fs::perms::owner_read | fs::perms::owner_write);
    }
}

// Orphaned descendants are then handed to this process instead of init, so tests can wait for them
// after their parent died. Repeated calls change nothing.
void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

const std::string& process_scope() {
    // Computed once per test program. The random part keeps the value distinct even when a pid is
    // reused, and `setenv` hands it to every process spawned later with `environ`.
    static const std::string scope = [] {
        std::random_device rd;
        const std::string s = std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd());
        ::setenv(platform::sim::kProcessScopeVariable, s.c_str(), 1);
        return s;
    }();
    return scope;
}

Daemon::Daemon(Options opts) {
    become_subreaper();
    // Normal mode wins over the sandbox, so the two are never set up together.
    if (opts.normal_mode) opts.sandbox = false;
    if (opts.sandbox || opts.normal_mode) {
        if (opts.root.empty()) {
            own_root_ = std::make_unique<TempDir>();
            root_ = own_root_->path();
        } else {
            root_ = opts.root;
        }
    }

    // The environment: ours without VANTLE_* variables, plus the test's.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        // A `rfind` from position 0 is a prefix test. Dropping these variables keeps the
        // developer's own settings from changing what a test sees.
        if (eq == std::string::npos || kv.rfind("VANTLE_", 0) == 0) continue;
        env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    if (opts.sandbox) env["VANTLE_SANDBOX"] = root_.string();
    // Set after the filter above, with the same value the fake games inherit.
    env[platform::sim::kProcessScopeVariable] = process_scope();
    config_dir_ = root_ / "config" / "vantle";
    if (opts.normal_mode) {
        const fs::path home = root_ / "home";
        fs::create_directories(home / ".config");
        fs::create_directories(root_ / "run");
        // The XDG rules require the runtime folder to be accessible to its owner only.
        fs::permissions(root_ / "run", fs::perms::owner_all);
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (home / ".config").string();
        env["XDG_CACHE_HOME"] = (home / ".cache").string();
        env["XDG_DATA_HOME"] = (home / ".local" / "share").string();
        env["XDG_VIDEOS_DIR"] = (home / "Videos").string();
        env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
        // Nor a developer's session bus, whose keyring a desktop machine would use.
        env.erase("DBUS_SESSION_BUS_ADDRESS");
        fs::path hook = opts.test_network;
        // By default each host name listed leads to a port on this machine, so a test without a
        // network of its own does not reach the real services.
        if (hook.empty()) {
            hook = root_ / "test-network.json";
            write_file(hook, R"({"hosts":{"vantle.test":"127.0.0.1:9","cdn.vantle.test":"127.0.0.1:9",)"
                             R"("old-vantle.test":"127.0.0.1:9","storage.test":"127.0.0.1:9",)"
                             R"("discord.test":"127.0.0.1:9"},"service_host":"vantle.test",)"
                             R"("former_service_host":"old-vantle.test"})");
        }
        env["VANTLE_TEST_NETWORK"] = hook.string();
        // Normal mode would record the desktop DISPLAY names (a developer's own, with its
        // keys): the simulated machine unless the test asks for the desktop.
        env["VANTLE_PLATFORM"] = "sim";
        config_dir_ = normal_mode_config_dir(root_);
    }
    // Applied last, so a test can override each value set above; an entry without a value removes
    // the variable.
    for (auto& [k, v] : opts.env) {
        if (v) env[k] = *v;
        else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once `env_strings` is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling. The same holds for the arguments below.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{opts.binary.empty() ? std::string(vantled_binary()) : opts.binary.string()};
    arg_strings.insert(arg_strings.end(), opts.args.begin(), opts.args.end());
    std::vector<char*> argv;
    for (auto& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // With close-on-exec no other child inherits these ends. A stray copy of the write end would
    // keep the daemon from seeing the end of its stdin. The duplicates made for 0, 1 and 2 do not
    // carry the flag.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");
    if (opts.stdout_full) {
        // Filled through our own end before the start; the pipe is shared, so it is
        // blocking again before the daemon gets it.
        const int flags = ::fcntl(out[1], F_GETFL);
        ::fcntl(out[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, '\n');
        // Writes until the non-blocking pipe refuses more. With a 64 KiB pipe that is 16 writes of
        // 4096 bytes, and `held_bytes_` becomes 65,536.
        for (ssize_t n; (n = ::write(out[1], filler.data(), filler.size())) > 0;)
            held_bytes_ += static_cast<std::size_t>(n);
        ::fcntl(out[1], F_SETFL, flags);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.stdin_closed) posix_spawn_file_actions_addclose(&fa, 0);
    else posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    // An ignored signal stays ignored across exec, so SIGPIPE is set back to its default for the
    // daemon.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited as well; an empty one keeps signals blocked in the test program
    // from being blocked in the daemon.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // `posix_spawn` returns the error number itself, so `errno` is not consulted.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    in_fd_ = in[1];
    if (opts.stdin_closed) close_stdin();
    // Held back, stdout has no reader until `release_stdout`, and the daemon's first write to it
    // blocks.
    if (opts.stdout_full)
        held_out_fd_ = out[0];
    else
        out_thread_ = std::thread([this, fd = out[0]] { reader_loop(fd, true); });
    err_thread_ = std::thread([this, fd = err[0]] { reader_loop(fd, false); });
}

Daemon::~Daemon() {
    // Comes first, because a daemon blocked on a full stdout could not react to the end of its
    // stdin.
    release_stdout();
    if (!status_) {
        close_stdin();
        if (!wait_exit(10s)) {
            kill(SIGKILL);
            wait_exit(10s);
        }
    }
    // Destroying a thread that is still joinable would terminate the test program. `wait_exit` has
    // usually joined both already.
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
}

// Runs on its own thread until the pipe ends, and owns `fd` from then on. Each chunk is added
// under the mutex before the waiting methods are woken.
void Daemon::reader_loop(int fd, bool is_stdout) {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lk(mu_);
        if (is_stdout) {
            partial_out_.append(buf, static_cast<std::size_t>(n));
            std::size_t pos;
            // A chunk may hold several lines or only part of one, so the remainder stays in
            // `partial_out_` for the next read. `lines_` and `taken_` grow together: one index
            // serves both.
            while ((pos = partial_out_.find('\n')) != std::string::npos) {
                lines_.push_back(partial_out_.substr(0, pos));
                taken_.push_back(false);
                partial_out_.erase(0, pos + 1);
            }
        } else {
            err_.append(buf, static_cast<std::size_t>(n));
        }
        cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lk(mu_);
    if (is_stdout) {
        // A last line without a newline still counts as a line.
        if (!partial_out_.empty()) {
            lines_.push_back(partial_out_);
            taken_.push_back(false);
            partial_out_.clear();
        }
        // Lets waits for stdout lines give up at once instead of running out their timeout.
        out_closed_ = true;
    }
    cv_.notify_all();
}

// Starts reading a stdout that was held full; without one, or on a second call, it does nothing.
void Daemon::release_stdout() {
    if (held_out_fd_ < 0) return;
    // The filler is at the front: the daemon could write nothing before it.
    std::vector<char> filler(held_bytes_);
    std::size_t got = 0;
    // Reads exactly the number of filler bytes, so the first line the reader stores is the
    // daemon's own.
    while (got < filler.size()) {
        const ssize_t n = ::read(held_out_fd_, filler.data() + got, filler.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    out_thread_ = std::thread([this, fd = held_out_fd_] { reader_loop(fd, true); });
    held_out_fd_ = -1;
}

void Daemon::send_raw(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // A pipe may accept only part of the bytes, so the rest is sent in further rounds. After
    // `close_stdin` nothing is sent, and an error ends the call silently: the caller notices by
    // the missing reply.
    while (left > 0 && in_fd_ >= 0) {
        ssize_t n = ::write(in_fd_, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void Daemon::send(const std::string& line) { send_raw(line + "\n"); }
void Daemon::send_json(const Json& request) { send(json::dump(request)); }

void Daemon::close_stdin() {
    // The descriptor is reset so that a second call, such as the destructor's, cannot close an
    // unrelated one.
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

// `id` and `cmd` are set last and replace keys of the same name in `args`; arguments that are not
// an object count as none. A missing reply throws with the daemon's stderr in the message.
Json Daemon::request(const Json& id, const std::string& cmd, Json args,
                     std::chrono::milliseconds timeout) {
    Json req = args.is_object() ? std::move(args) : Json::object();
    req["id"] = id;
    req["cmd"] = cmd;
    send_json(req);
    auto r = wait_reply(id, timeout);
    if (!r) throw std::runtime_error("no reply to " + cmd + "; stderr:\n" + stderr_text());
    return *r;
}

std::optional<Json> Daemon::wait_reply(const Json& id, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Json> found;
    // Each wake-up scans from the oldest line. The scan comes before the check for a closed
    // stdout, so a reply written just before the exit is still found; otherwise the wait ends
    // early with no result.
    cv_.wait_for(lk, timeout, [&] {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (taken_[i]) continue;
            auto j = Json::parse(lines_[i], nullptr, false);
            // The `ok` key is what tells a reply from an event. Lines that are not JSON parse to a
            // discarded value and are passed over.
            if (j.is_object() && j.contains("ok") && j.contains("id") && j["id"] == id) {
                taken_[i] = true;
                found = std::move(j);
                return true;
            }
        }
        return out_closed_;
    });
    return found;
}

// Returns the oldest event of this name not taken yet, so two calls give two successive events.
// Events with other names stay available, whatever their order.
std::optional<Json> Daemon::wait_event(const std::string& name,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<Json> found;
    cv_.wait_for(lk, timeout, [&] {
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (taken_[i]) continue;
            auto j = Json::parse(lines_[i], nullptr, false);
            if (j.is_object() && j.value("event", "") == name) {
                taken_[i] = true;
                found = std::move(j);
                return true;
            }
        }
        return out_closed_;
    });
    return found;
}

bool Daemon::wait_lines(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    // Counts taken lines too and takes none. The count is tested again because a closed stdout
    // also ends the wait.
    return cv_.wait_for(lk, timeout, [&] { return lines_.size() >= n || out_closed_; }) &&
           lines_.size() >= n;
}

// Searches everything since the start, so text logged before the call matches at once. A closed
// stderr does not end the wait early.
bool Daemon::wait_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos; });
}

bool Daemon::wait_stderr_any(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] {
        for (const auto& t : texts)
            if (err_.find(t) != std::string::npos) return true;
        return false;
    });
}

std::vector<std::string> Daemon::stdout_lines() const {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
}

std::string Daemon::stderr_text() const {
    std::lock_guard<std::mutex> lk(mu_);
    return err_;
}

std::optional<int> Daemon::wait_exit(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal is reported as a shell does: SIGKILL, number 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Let the readers see the end of both pipes.
            if (out_thread_.joinable()) out_thread_.join();
            // Once both readers have ended, the stored output is complete for whoever reads it
            // after this call.
            if (err_thread_.joinable()) err_thread_.join();
            return status_;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        // Tested after `waitpid`, so even a timeout of zero notices a process that has already
        // ended.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void Daemon::kill(int sig) {
    // After reaping, the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

FakeGame::FakeGame(const fs::path& dir, const std::string& name) {
    // Has to run before the spawn, since it puts the scope variable into the `environ` the game
    // inherits.
    process_scope();
    fs::create_directories(dir);
    const auto exe = dir / name;
    // A second game of the same name reuses the file. The copy, rather than a link, gives the
    // process an executable with the game's own name and path.
    if (!fs::exists(exe)) {
        fs::copy_file("/bin/sleep", exe);
        fs::permissions(exe, fs::perms::owner_all);
    }
    std::string a0 = exe.string(), a1 = "600";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    if (::posix_spawn(&pid, a0.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
}

FakeGame::FakeGame(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
    process_scope();
    fs::create_directories(dir);
    const auto exe = dir / name;
    if (!fs::exists(exe)) {
        // Built beside the test programs.
        fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "vantle_idle_game", exe);
        fs::permissions(exe, fs::perms::owner_all);
    }
    // The strings are complete before pointers to them are collected, as in the daemon's
    // constructor.
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, all[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
}

void FakeGame::kill() {
    // A failed spawn leaves -1 here, and so does an earlier kill. Passed to the system call, -1
    // would signal every process this user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string error_of(const Json& reply) {
    EXPECT_EQ(reply["ok"], false) << json::dump(reply);
    return reply.value("error", "");
}

// Returns the last status even when time ran out, so a caller that depends on the buffer has to
// check it. `id` is used first and then raised, leaving it at the next free number.
Json wait_buffered(Daemon& d, int& id, std::uint64_t seconds) {
    Json data;
    // A busy machine may take a minute or more to pick the encoder and fill the buffer.
    const auto until = std::chrono::steady_clock::now() + 240s;
    while (std::chrono::steady_clock::now() < until) {
        data = d.request(id++, "status")["data"];
        if (data.value("status", std::string()) == "capturing" &&
            data.value("buffered_seconds", std::uint64_t{0}) >= seconds)
            break;
        std::this_thread::sleep_for(200ms);
    }
    return data;
}

bool wait_buffered_more(Daemon& d, int& id, std::uint64_t more) {
    // The target is relative: with 12 seconds buffered and `more` at 3, it waits for 15.
    const std::uint64_t from = d.request(id++, "status")["data"].value("buffered_seconds", std::uint64_t{0});
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        if (d.request(id++, "status")["data"].value("buffered_seconds", std::uint64_t{0}) >= from + more) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::size_t stderr_count(const Daemon& d, const std::string& text) {
    const std::string log = d.stderr_text();
    std::size_t n = 0;
    // Counts matches that do not overlap. `text` must not be empty, because the search position
    // would never advance.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
}

bool wait_stderr_count(const Daemon& d, const std::string& text, std::size_t n, std::chrono::seconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Counting comes before the deadline check, so a count already reached succeeds with any
    // timeout. More than `n` matches are accepted too.
    while (stderr_count(d, text) < n) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

bool wait_tap_blocks(const std::filesystem::path& sock, std::uint64_t blocks) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        const Json stats = sim_control(sock, Json{{"op", "audio.stats"}});
        // While the socket does not exist yet the answer is null, which counts as not ready and is
        // asked for again.
        if (stats.is_object() && stats.value("tap_cycles", std::uint64_t{0}) >= blocks) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// One byte at a time, so nothing beyond the newline is consumed and the next call on the same
// descriptor starts at the next line. At the end of input it returns what it has.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::vector<std::string> thread_names(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a process that is already gone gives an empty list instead of an
    // exception.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(name);
    }
    return out;
}

std::string control(const fs::path& sock, const std::string& line) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is never written, so the path stays terminated; a
    // path too long for the field is cut.
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "no socket";
    }
    const std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
    std::string got;
    char buf[4096];
    // The answer may come in pieces. Reading stops at the first newline or when the other side
    // closes, and without a newline all that came is returned.
    while (got.find('\n') == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find('\n'));
}

Json fake_game_world(const std::string& title) {
    return Json{{"displays", Json::array({Json{{"id", 1}, {"bounds", {0, 0, 1920, 1080}}, {"main", true}}})},
                {"windows", Json::array({Json{{"owner", "fakegame"}, {"title", title}, {"bounds", {0, 0, 1280, 720}}}})}};
}

// No socket gives null and an answer that is not JSON a discarded value. Neither is an object, so
// `is_object` tells callers whether there is an answer to read.
json::Json sim_control(const fs::path& sock, const json::Json& request) {
    const std::string answer = control(sock, json::dump(request));
    if (answer == "no socket") return json::Json();
    return json::Json::parse(answer, nullptr, false);
}

}  // namespace vantle::testing
