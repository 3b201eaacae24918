// The line-JSON control socket of the simulated machine: one request object per line,
// one answer line per request ({"ok":true,...} or {"ok":false,"error":...}). It is
// only ever opened in test-recorder mode, at `<root>/sim.sock`, mode 0600.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/sim/world.h"
#include "util/result.h"

namespace vantle::platform::sim {

class ControlSocket {
public:
    // Listens at `path` (a stale socket there is replaced; any other file is refused).
    static Result<std::unique_ptr<ControlSocket>> open(const std::filesystem::path& path,
                                                       std::shared_ptr<World> world);
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    const std::filesystem::path& path() const;

private:
    struct Impl;
    explicit ControlSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace vantle::platform::sim
