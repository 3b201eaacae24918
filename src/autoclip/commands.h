// The auto-clip commands, and the daemon's auto-clip service.
#pragma once

#include "core/command_table.h"
#include "core/services.h"

namespace vantle::autoclip {

// `autoclip_status`: whether the engine runs, the game session's counts, the last clip
// or skip, and per title its switch, its source's state and its setup.
json::Json autoclip_status_json(SharedState& state);

void register_commands(CommandTable& table);

class RealAutoclipService final : public AutoclipService {
public:
    void autoclip_set_enabled(const SinkHandle& sink, const StateHandle& state) override;
};

}  // namespace vantle::autoclip
