// The simulated machine's view of this machine's processes, narrowed to one test's own.
//
// Game detection in the simulated machine reads the real process table, so two tests that
// each start a process named like a game would see each other's game. A test names a
// scope in VANTLE_SIM_PROCESS_SCOPE; the table then lists only the processes started with
// that same variable and value in their environment (the test's games, which inherit it).
#pragma once

#include <memory>
#include <string>

#include "platform/processes.h"

namespace vantle::platform::sim {

// The environment variable that names the scope.
inline constexpr const char* kProcessScopeVariable = "VANTLE_SIM_PROCESS_SCOPE";

// `inner` narrowed to the processes whose environment holds `<variable>=<scope>`.
std::shared_ptr<ProcessTable> scoped_process_table(std::shared_ptr<ProcessTable> inner, std::string scope);

// This machine's table, narrowed when VANTLE_SIM_PROCESS_SCOPE is set and not empty.
std::shared_ptr<ProcessTable> sim_process_table();

}  // namespace vantle::platform::sim
