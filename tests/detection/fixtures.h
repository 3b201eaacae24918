// Test support for game detection: a process table the test writes, a switch for
// test-recorder mode, and a simulated machine on manual time around them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>
#include <stdlib.h>

#include "core/folders.h"
#include "platform/sim/gpu.h"
#include "platform/sim/world.h"

namespace vantle::testing {

// A folder under /tmp, removed with everything in it when dropped.
class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/vdetect-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    ~TempTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path file(const std::filesystem::path& rel) const {
        std::filesystem::create_directories((root_ / rel).parent_path());
        std::FILE* f = std::fopen((root_ / rel).c_str(), "w");
        if (f) std::fclose(f);
        return root_ / rel;
    }
    std::filesystem::path dir(const std::filesystem::path& rel) const {
        std::filesystem::create_directories(root_ / rel);
        return root_ / rel;
    }

private:
    std::filesystem::path root_;
};

// Writes `<bundle>/Contents/Info.plist` with the string members given, as XML or in the
// binary form, and creates `Contents/MacOS`.
inline void write_info_plist(const std::filesystem::path& bundle, const std::map<std::string, std::string>& keys,
                             bool binary = false) {
    std::filesystem::create_directories(bundle / "Contents" / "MacOS");
    plist_t dict = plist_new_dict();
    for (const auto& [k, v] : keys) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
    char* out = nullptr;
    uint32_t len = 0;
    if (binary)
        plist_to_bin(dict, &out, &len);
    else
        plist_to_xml(dict, &out, &len);
    std::FILE* f = std::fopen((bundle / "Contents" / "Info.plist").c_str(), "wb");
    if (f) {
        std::fwrite(out, 1, len, f);
        std::fclose(f);
    }
    free(out);
    plist_free(dict);
}

class ProcessList final : public platform::ProcessTable {
public:
    void add(pid_t pid, pid_t parent, std::string name, std::optional<std::filesystem::path> exe = std::nullopt,
             std::vector<std::string> args = {}) {
        std::lock_guard lk(mu_);
        platform::ProcessInfo p;
        p.pid = pid;
        p.parent = parent;
        p.name = std::move(name);
        p.exe = std::move(exe);
        p.start_time = 1000 + static_cast<std::uint64_t>(pid);
        procs_.push_back(std::move(p));
        args_[pid] = std::move(args);
    }
    // A process of an interpreter (`interpreter` at `interpreter_exe`, started as
    // `command`, a command shell when `shell`) named by the script it runs.
    void add_script(pid_t pid, pid_t parent, const std::filesystem::path& script, std::string interpreter,
                    std::filesystem::path interpreter_exe, std::string command, bool shell = false) {
        add(pid, parent, script.filename().string(), script);
        std::lock_guard lk(mu_);
        procs_.back().interpreter =
            platform::ProcessInfo::Interpreter{std::move(interpreter), std::move(interpreter_exe), std::move(command), shell};
    }
    // What the command line of an interpreter's process with no script runs ("-m game").
    void set_runs(pid_t pid, std::string runs) {
        std::lock_guard lk(mu_);
        for (auto& p : procs_)
            if (p.pid == pid) p.runs = runs;
    }
    // Another run of the process behind a pid (a reused pid).
    void set_start_time(pid_t pid, std::uint64_t start_time) {
        std::lock_guard lk(mu_);
        for (auto& p : procs_)
            if (p.pid == pid) p.start_time = start_time;
    }
    void remove(pid_t pid) {
        std::lock_guard lk(mu_);
        std::erase_if(procs_, [&](const auto& p) { return p.pid == pid; });
        args_.erase(pid);
    }
    std::vector<platform::ProcessInfo> snapshot() const override {
        std::lock_guard lk(mu_);
        return procs_;
    }
    std::optional<platform::ProcessInfo> process(pid_t pid) const override {
        std::lock_guard lk(mu_);
        for (const auto& p : procs_)
            if (p.pid == pid) return p;
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> arguments(pid_t pid) const override {
        std::lock_guard lk(mu_);
        ++argument_queries;
        auto it = args_.find(pid);
        if (it == args_.end()) return std::nullopt;
        return it->second;
    }
    mutable int argument_queries = 0;

private:
    mutable std::mutex mu_;
    std::vector<platform::ProcessInfo> procs_;
    std::map<pid_t, std::vector<std::string>> args_;
};

class SelfIs final : public platform::SystemInfo {
public:
    std::uint32_t self = 1000;
    std::uint32_t self_pid() const override { return self; }
    std::uint32_t parent_pid() const override { return 1; }
    std::optional<unsigned> available_processors() const override { return 4; }
};

// Test-recorder mode (`VANTLE_SANDBOX`) for the life of the object.
class TestRecorderMode {
public:
    explicit TestRecorderMode(const std::string& root = "/tmp/vantle-detect-test") {
        const char* old = std::getenv("VANTLE_SANDBOX");
        if (old) old_ = old;
        ::setenv("VANTLE_SANDBOX", root.c_str(), 1);
        config_dir_testing::reset_for_tests();
    }
    ~TestRecorderMode() {
        if (old_)
            ::setenv("VANTLE_SANDBOX", old_->c_str(), 1);
        else
            ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    TestRecorderMode(const TestRecorderMode&) = delete;
    TestRecorderMode& operator=(const TestRecorderMode&) = delete;

private:
    std::optional<std::string> old_;
};

// Outside test-recorder mode for the life of the object.
class NormalMode {
public:
    NormalMode() {
        const char* old = std::getenv("VANTLE_SANDBOX");
        if (old) old_ = old;
        ::unsetenv("VANTLE_SANDBOX");
        config_dir_testing::reset_for_tests();
    }
    ~NormalMode() {
        if (old_) ::setenv("VANTLE_SANDBOX", old_->c_str(), 1);
        config_dir_testing::reset_for_tests();
    }
    NormalMode(const NormalMode&) = delete;
    NormalMode& operator=(const NormalMode&) = delete;

private:
    std::optional<std::string> old_;
};

// A 1920x1080 display, no windows, manual time; the process table is the test's.
struct DetectMachine {
    std::shared_ptr<ProcessList> procs = std::make_shared<ProcessList>();
    std::shared_ptr<SelfIs> sys = std::make_shared<SelfIs>();
    std::shared_ptr<platform::sim::World> world;
    std::shared_ptr<const platform::Platform> platform;

    DetectMachine() {
        procs->add(1, 0, "init", std::filesystem::path("/sbin/init"));
        procs->add(1000, 1, "vantled", std::filesystem::path("/usr/bin/vantled"));
        world = platform::sim::World::create_default(platform::sim::World::Options{true, procs, sys});
        platform = world->platform();
    }

    // A window bound to a pid.
    std::uint32_t window(std::uint32_t pid, double w, double h, double x = 0, double y = 0) {
        platform::sim::WindowSpec s;
        s.owner_pid = pid;
        s.bounds = platform::Rect{x, y, w, h};
        s.title = "w" + std::to_string(pid);
        return world->add_window(s);
    }
};

}  // namespace vantle::testing
