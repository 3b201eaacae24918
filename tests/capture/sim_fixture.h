// A simulated machine on manual time with a process table and program facts the test
// controls.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "platform/sim/world.h"

namespace vantle::testing {

// Every access takes the lock, so a test can change the table while other threads read it. Readers
// get copies, which stay valid after later changes.
class FakeProcesses final : public platform::ProcessTable {
public:
    // A pid is not checked for duplicates: process() would return the entry added first, and
    // remove() would drop both.
    void add(pid_t pid, pid_t parent, std::string name, std::optional<std::filesystem::path> exe = std::nullopt) {
        std::lock_guard lk(mu_);
        procs_.push_back(platform::ProcessInfo{pid, parent, std::move(name), std::move(exe)});
    }
    void remove(pid_t pid) {
        std::lock_guard lk(mu_);
        procs_.erase(std::remove_if(procs_.begin(), procs_.end(), [&](const auto& p) { return p.pid == pid; }),
                     procs_.end());
    }
    std::vector<platform::ProcessInfo> snapshot() const override {
        std::lock_guard lk(mu_);
        // Counts reads of the whole table only; process() leaves the count alone. The counter is
        // mutable because this method is const.
        ++snapshots_;
        return procs_;
    }
    // How often the whole table was read so far.
    std::size_t snapshots_taken() const {
        std::lock_guard lk(mu_);
        return snapshots_;
    }
    std::optional<platform::ProcessInfo> process(pid_t pid) const override {
        std::lock_guard lk(mu_);
        for (const auto& p : procs_)
            if (p.pid == pid) return p;
        return std::nullopt;
    }

private:
    mutable std::mutex mu_;
    std::vector<platform::ProcessInfo> procs_;
    mutable std::size_t snapshots_ = 0;
};

// The default pids match the entries that SimMachine puts in the process table. The fields are
// plain and unlocked, so change them while no other thread is reading.
class FakeSystem final : public platform::SystemInfo {
public:
    std::uint32_t self = 1000;
    std::uint32_t parent = 999;
    std::optional<unsigned> processors = 4;
    std::uint32_t self_pid() const override { return self; }
    std::uint32_t parent_pid() const override { return parent; }
    std::optional<unsigned> available_processors() const override { return processors; }
};

// The test and the world share the same process table and system facts, so a change made through
// `procs` or `sys` after construction is seen by the code under test.
struct SimMachine {
    std::shared_ptr<FakeProcesses> procs = std::make_shared<FakeProcesses>();
    std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
    std::shared_ptr<platform::sim::World> world;
    std::shared_ptr<const platform::Platform> platform;

    explicit SimMachine(bool manual_time = true, bool default_display = true) {
        // Builds the chain 1, 999, 1000, so that the daemon's parent is the interface program, as
        // FakeSystem reports it.
        procs->add(1, 0, "init");
        procs->add(999, 1, "vantle-ui");
        procs->add(1000, 999, "vantled");
        platform::sim::World::Options o{manual_time, procs, sys};
        world = default_display ? platform::sim::World::create_default(o) : platform::sim::World::create(o);
        platform = world->platform();
    }
};

// Log lines (from the in-memory ring) that contain the text.
inline std::vector<std::string> log_lines_with(std::string_view needle) {
    std::vector<std::string> out;
    // Matches plain substrings and keeps the ring's order, so a test can count how often a text
    // was logged.
    for (auto& l : log_ring_snapshot())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace vantle::testing
