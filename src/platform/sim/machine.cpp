/*
 * Builds a default world, swaps in one with a scenario when that loads, and then opens the control
 * socket on whichever world was chosen. A bad scenario or socket is logged and start-up goes on.
 * The process-wide entry does this once under a lock and installs the world's platform.
 */
#include "platform/sim/machine.h"

#include <cstdlib>
#include <mutex>

#include "core/folders.h"
#include "core/log.h"
#include "util/atomic_file.h"

namespace vantle::platform::sim {

namespace {

constexpr std::size_t kScenarioMax = 4 * 1024 * 1024;

Status apply_scenario_file(World& world, const std::filesystem::path& path) {
    auto bytes = read_small_file(path, kScenarioMax);
    if (!bytes.ok()) return Err(bytes.error());
    auto value = json::parse_json(*bytes);
    if (!value.ok()) return Err(value.error());
    return world.load_scenario(*value);
}

}  // namespace

Machine make_machine(const std::optional<std::filesystem::path>& control_root) {
    Machine m;
    m.world = World::create_default(World::Options{});
    if (const char* path = std::getenv("VANTLE_SIM_WORLD"); path && *path) {
        auto fresh = World::create_default(World::Options{});
        // The scenario is loaded into a second world, so a load that fails half-way leaves the
        // default in `m.world` untouched.
        auto loaded = apply_scenario_file(*fresh, path);
        if (loaded.ok()) {
            m.world = fresh;
            write_log_line(std::string("sim: machine from ") + path);
        } else {
            write_log_line(std::string("sim: the scenario ") + path + " cannot be used (" + loaded.error() +
                           "); using the default machine");
        }
    }
    if (control_root) {
        // This comes after the scenario step because the socket is given `m.world`; opened
        // earlier, it would hold the default world that a scenario replaces.
        auto sock = ControlSocket::open(*control_root / "sim.sock", m.world);
        if (sock.ok())
            m.control = std::move(*sock);
        else
            write_log_line("sim: no control socket: " + sock.error());
    }
    return m;
}

std::shared_ptr<World> start_machine() {
    static std::mutex mu;
    static Machine* machine = nullptr;  // kept for the life of the process
    std::lock_guard lk(mu);
    if (!machine) {
        machine = new Machine(make_machine(test_recorder_root()));
        install_platform(machine->world->platform());
    }
    return machine->world;
}

}  // namespace vantle::platform::sim
