// What `save_settings` asks of the other subsystems, as the daemon wires them.
#pragma once

#include <memory>

#include "settings/commands.h"

namespace vantle {

// Forwards to `services()`, capture and audio.
std::shared_ptr<SettingsServices> make_settings_services();

}  // namespace vantle
