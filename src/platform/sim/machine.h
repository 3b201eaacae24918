// The simulated machine of the running program.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/sim/control_socket.h"
#include "platform/sim/world.h"

namespace vantle::platform::sim {

struct Machine {
    std::shared_ptr<World> world;
    std::unique_ptr<ControlSocket> control;  // only with a control root
};

// The default machine with the scenario named by VANTLE_SIM_WORLD laid over it (a
// scenario that cannot be read is logged and the default machine used). With a control
// root, the control socket `<root>/sim.sock` is opened as well (a failure is logged).
Machine make_machine(const std::optional<std::filesystem::path>& control_root);

// Start-up: makes the process's machine (with its control socket in test-recorder
// mode), keeps it for the life of the process and installs its platform as the
// current one. Later calls return the same world.
std::shared_ptr<World> start_machine();

}  // namespace vantle::platform::sim
