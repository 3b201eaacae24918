// Starts the real vantled and talks JSON lines to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "json/reader.h"
#include "test_paths.h"

namespace vantle::testing {

using namespace std::chrono_literals;
using json::Json;

// A short temporary folder (Unix socket paths are limited to 107 bytes), removed on
// destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes a file (creating its folders).
void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// A copy of the daemon in `bin` (a hard link where the folders share a file system) with
// `encoder_script`, a shell script, as the encoder program it finds beside itself.
// Returns the copy's path.
std::filesystem::path daemon_with_encoder(const std::filesystem::path& bin, const std::string& encoder_script);

class Daemon {
public:
    struct Options {
        std::vector<std::string> args;
        // Extra environment; a value of std::nullopt removes the variable.
        std::map<std::string, std::optional<std::string>> env;
        // Test-recorder root; a fresh temporary one when empty and `sandbox` is true.
        std::filesystem::path root;
        bool sandbox = true;
        // Start with standard input already closed.
        bool stdin_closed = false;
        // Start with standard output full: the daemon's first write to it waits until
        // `release_stdout` (the bytes that filled it are not counted as lines).
        bool stdout_full = false;
        // Normal mode: no test-recorder root; HOME and the XDG folders lie under a fresh
        // temporary root, and the network test hook is always set: `test_network` when
        // given, else one that sends the ".test" hosts to a closed loopback port.
        bool normal_mode = false;
        std::filesystem::path test_network;
        // The program to start; the built vantled when empty.
        std::filesystem::path binary;
    };

    explicit Daemon(Options opts);
    Daemon() : Daemon(Options{}) {}
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config_dir() const { return config_dir_; }
    std::filesystem::path log_file() const { return config_dir() / "logs" / "vantled" / "vantle.log"; }
    // The sign-in's stored refresh token.
    std::filesystem::path token_file() const { return config_dir() / "secrets" / "vantle-desktop.tokens"; }

    // Sends raw bytes / one line (a line feed is added) / a request object.
    void send_raw(const std::string& bytes);
    void send(const std::string& line);
    void send_json(const Json& request);
    void close_stdin();
    // Empties a standard output started full and reads it on from there.
    void release_stdout();

    // How long a wait lasts by default: generous, since the machine running the suite may
    // be busy with other work; a wait that is met returns at once.
    static constexpr std::chrono::milliseconds kWait{90'000};

    // Sends {"id":id,"cmd":cmd,...args} and waits for the reply with that id.
    Json request(const Json& id, const std::string& cmd, Json args = Json::object(),
                 std::chrono::milliseconds timeout = kWait);
    // Waits for the reply whose `id` equals `id` (nullopt on time-out).
    std::optional<Json> wait_reply(const Json& id, std::chrono::milliseconds timeout = kWait);
    // Waits for the next event of that name not yet taken by wait_event.
    std::optional<Json> wait_event(const std::string& name,
                                   std::chrono::milliseconds timeout = kWait);
    // Waits until stdout holds at least n lines.
    bool wait_lines(std::size_t n, std::chrono::milliseconds timeout = kWait);
    // Waits until stderr contains the text.
    bool wait_stderr(const std::string& text, std::chrono::milliseconds timeout = kWait);
    // Waits until any one of the texts is on stderr.
    bool wait_stderr_any(const std::vector<std::string>& texts, std::chrono::milliseconds timeout = kWait);

    // Every line written to stdout so far, raw.
    std::vector<std::string> stdout_lines() const;
    std::string stderr_text() const;

    // Waits for the process to end; its exit status (128+signal when killed), or
    // nullopt on time-out.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kWait);
    void kill(int sig);

private:
    void reader_loop(int fd, bool is_stdout);

    std::unique_ptr<TempDir> own_root_;
    std::filesystem::path root_;
    std::filesystem::path config_dir_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    // Standard output while it is held full (-1 once it is read), and the bytes that
    // filled it.
    int held_out_fd_ = -1;
    std::size_t held_bytes_ = 0;
    std::optional<int> status_;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string partial_out_;
    std::string err_;
    std::vector<bool> taken_;
    bool out_closed_ = false;
    std::thread out_thread_, err_thread_;
};

// The configuration folder of a normal-mode daemon started on `root`.
std::filesystem::path normal_mode_config_dir(const std::filesystem::path& root);
// Signs a normal-mode root in before start: the refresh token in its private token file
// and, when given, `session.json` (0600).
void plant_session(const std::filesystem::path& root, const std::string& token,
                   const std::optional<std::string>& session_json = std::nullopt);

// Starts a normal-mode daemon on `root` whose requests go where the network hook file
// `test_network` sends them (a fake service's), with the extra environment `env`, and
// waits until it is ready (the test fails when it never is).
std::unique_ptr<Daemon> start_normal_mode(const std::filesystem::path& root, const std::filesystem::path& test_network,
                                          std::map<std::string, std::optional<std::string>> env = {});

// Makes this process a child subreaper so orphans of the daemon can be reaped.
void become_subreaper();

// This test process's own slice of the machine's processes: set in our environment (so
// every process the test starts inherits it) and handed to each daemon, whose simulated
// machine then sees only this test's games, not those of tests running beside it.
const std::string& process_scope();

// The `error` of a reply that must have failed.
std::string error_of(const Json& reply);

// Polls `status` until the capture holds at least `seconds` of pictures; the last
// reply's data.
Json wait_buffered(Daemon& d, int& id, std::uint64_t seconds);
// Polls `status` until the capture holds `more` seconds of pictures beyond what it held
// when called (false after a generous deadline, or when the buffer is full): pictures
// taken after something the test just did, however far behind a busy machine's capture
// runs.
bool wait_buffered_more(Daemon& d, int& id, std::uint64_t more);

// How often the text is on the daemon's stderr so far.
std::size_t stderr_count(const Daemon& d, const std::string& text);
// Waits until the text is on stderr at least `n` times (false after `timeout`).
bool wait_stderr_count(const Daemon& d, const std::string& text, std::size_t n, std::chrono::seconds timeout);

// Reads up to a line feed (not kept) or the end.
std::string read_line(int fd);

// The names of a process's threads.
std::vector<std::string> thread_names(pid_t pid);

// Sends one line to a simulated machine's control socket; the first line of its answer,
// or "no socket".
std::string control(const std::filesystem::path& sock, const std::string& line);
// The same for one JSON request: its parsed answer, null when the socket is not there.
json::Json sim_control(const std::filesystem::path& sock, const json::Json& request);
// A simulated machine for a game test: one 1920x1080 display and a 1280x720 window,
// titled `title`, of the process named "fakegame" (see FakeGame); callers add what else
// their machine has before writing it for VANTLE_SIM_WORLD.
Json fake_game_world(const std::string& title = "Fake Game");
// Waits until the simulated machine's process taps have delivered `blocks` blocks of
// sound (10 ms each) in all (false after a generous deadline): sound of a known length
// in the buffer before a save, however busy the machine is.
bool wait_tap_blocks(const std::filesystem::path& sock, std::uint64_t blocks);

// A real process whose executable is named `name`: a copy of sleep in `dir` (copied
// once, so a second one can start while the first still runs). Killed when dropped.
struct FakeGame {
    pid_t pid = -1;
    FakeGame(const std::filesystem::path& dir, const std::string& name);
    // The same with a program that ignores its arguments (sleep would refuse a
    // launcher's "--gameDir <folder>"), started with `args`.
    FakeGame(const std::filesystem::path& dir, const std::string& name, const std::vector<std::string>& args);
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;
    ~FakeGame() { kill(); }
    void kill();
};

}  // namespace vantle::testing
