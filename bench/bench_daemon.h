// A vantled started on a bench root and talked to in JSON lines, for the benchmarks
// that time whole commands against the programs a player would run by hand.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <vector>
#include <optional>
#include <string>

#include "core/child_job.h"

namespace vantle::bench {

// Runs a program to its end; true when it exits 0.
inline bool run_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
    ChildCommand cmd{program};
    cmd.args(args);
    auto r = cmd.output();
    return r.ok() && r->status.success();
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A private folder under /tmp (`prefix` + XXXXXX) holding a daemon root whose clip folder
// is `<root>/videos/vantle`; removed with everything in it at exit.
struct BenchRootFolder {
    std::filesystem::path dir, root, clips;
    explicit BenchRootFolder(std::string prefix) {
        prefix += "XXXXXX";
        dir = ::mkdtemp(prefix.data());
        root = dir / "root";
        clips = root / "videos" / "vantle";
        std::filesystem::create_directories(clips);
    }
    ~BenchRootFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BenchRootFolder(const BenchRootFolder&) = delete;
    BenchRootFolder& operator=(const BenchRootFolder&) = delete;
};

// A daemon on the bench root, talked to in JSON lines.
class BenchDaemon {
public:
    BenchDaemon(const std::filesystem::path& program, const std::filesystem::path& root) {
        ChildCommand cmd{program};
        cmd.env("VANTLE_SANDBOX", root.string())
            .set_stdin(ChildStdio::piped())
            .set_stdout(ChildStdio::piped())
            .set_stderr(ChildStdio::null());
        auto child = cmd.spawn();
        if (!child.ok()) return;
        child_.emplace(std::move(*child));
        ready_ = next_line_containing("\"daemon-ready\"");
    }
    ~BenchDaemon() {
        if (!child_) return;
        child_->stdin_pipe().reset();
        (void)child_->wait();
    }
    bool ready() const { return ready_; }

    // Sends the request (its text without the closing brace, e.g. `{"cmd":"x","a":1`)
    // and waits for its reply; true when it is `"ok":true`.
    bool request(const std::string& open_object) {
        const int id = ++next_id_;
        const std::string line = open_object + ",\"id\":" + std::to_string(id) + "}\n";
        if (::write(child_->stdin_pipe().get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        const std::string id_key = "\"id\":" + std::to_string(id) + ",";
        std::string reply;
        while (next_line_into(reply)) {
            if (reply.find(id_key) != std::string::npos && reply.find("\"ok\":") != std::string::npos)
                return reply.find("\"ok\":true") != std::string::npos;
        }
        return false;
    }

private:
    bool next_line_into(std::string& line) {
        while (true) {
            const auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                line.assign(buf_, 0, nl);
                buf_.erase(0, nl + 1);
                return true;
            }
            char chunk[65536];
            const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
            if (n <= 0) return false;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    bool next_line_containing(const std::string& needle) {
        std::string line;
        while (next_line_into(line))
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }

    std::optional<vantle::Child> child_;
    std::string buf_;
    int next_id_ = 0;
    bool ready_ = false;
};

inline std::string json_text(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace vantle::bench
