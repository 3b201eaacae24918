/*
 * Assembles the daemon's subsystems into one service set, keeps the set in force for the whole
 * process and fills the command table. `Services::build` only returns a set; it takes effect once
 * given to `install_services`, and `services()` then hands out a reference to it. Building also
 * sets process-wide hooks and the settings port, so it does more than create objects.
 */
#include "core/services.h"

#include <mutex>

#include "account/commands.h"
#include "audio/chime.h"
#include "autoclip/commands.h"
#include "audio/commands.h"
#include "capture/capture_service.h"
#include "capture/commands.h"
#include "captions/commands.h"
#include "daemon/commands.h"
#include "daemon/dispatch.h"
#include "daemon/settings_services.h"
#include "detection/detection_service.h"
#include "detection/fix_reports.h"
#include "editing/commands.h"
#include "games/commands.h"
#include "health/commands.h"
#include "health/service.h"
#include "daemon/hotkey_wiring.h"
#include "hotkeys/commands.h"
#include "hotkeys/register.h"
#include "integrations/discord/webhook_commands.h"
#include "integrations/local_api/service.h"
#include "game_fixes/service.h"
#include "library/commands.h"
#include "library/library_service.h"
#include "pipeline/buffer_service.h"
#include "pipeline/commands.h"
#include "pipeline/recovery.h"
#include "settings/commands.h"
#include "sharing/commands.h"
#include "stats/commands.h"
#include "streamer/commands.h"
#include "streamer/service.h"
#include "updates/commands.h"
#include "voice/commands.h"
#include "webcam/commands.h"

namespace vantle {

namespace {
// Guards both globals below, which have to change together.
std::mutex g_mu;
Services g_services;
// Tells an installed set from the default-built `g_services`, which `services()` must not hand
// out.
bool g_installed = false;
}  // namespace

// Every subsystem the daemon runs: the real ones, and stand-ins for the others.
Services Services::build() {
    Services s = Services::not_built();
    s.capture = std::make_shared<capture::RealCaptureService>();
    s.detection = std::make_shared<detection::RealDetectionService>();
    s.game_fixes = std::make_shared<game_fixes::RealGameFixService>();
    s.buffer = std::make_shared<RealBufferService>();
    s.audio = std::make_shared<audio::ChimeAudioService>();
    s.library = std::make_shared<library::RealLibraryService>();
    s.autoclip = std::make_shared<autoclip::RealAutoclipService>();
    s.input = std::make_shared<hotkeys::HotkeyInputService>();
    s.health = std::make_shared<health::RealHealthService>();
    s.streaming = std::make_shared<streamer::StreamerStreamingService>();
    // From here on the wiring is installed globally instead of being stored in `s`, so it takes
    // effect even before the returned set is installed.
    install_hotkey_wiring();
    // `set_clip_game` reads typed names through the site games and reports renames.
    detection::install_clip_game_hooks();
    // The prune of leftover spill folders keeps what the unfinished sessions need; set
    // before anything spills.
    install_session_prune_hooks();
    // `save_settings` restarts capture, audio and the engines through this port: they
    // live above settings/.
    set_settings_services(make_settings_services());
    return s;
}

// Each subsystem's commands, registered by the subsystem itself.
void register_all_commands(CommandTable& table) {
    // All subsystems add to the same table. A new one with commands needs its own call here, or
    // its commands stay out of the table.
    account::register_commands(table);
    audio::register_commands(table);
    autoclip::register_commands(table);
    capture::register_commands(table);
    captions::register_commands(table);
    daemon::register_commands(table);
    // Only the webhook commands are added here; Discord presence is started with the background
    // workers.
    discord::register_webhook_commands(table);
    editing::register_commands(table);
    games::register_commands(table);
    health::register_commands(table);
    hotkeys::register_commands(table);
    library::register_commands(table);
    pipeline::register_commands(table);
    settings::register_commands(table);
    sharing::register_commands(table);
    stats::register_commands(table);
    streamer::register_commands(table);
    updates::register_commands(table);
    voice::register_commands(table);
    webcam::register_commands(table);
}

const Services& services() {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_installed) {
        g_services = Services::not_built();
        g_installed = true;
    }
    // The lock ends with this return, while the caller reads through the reference afterwards.
    // Install the set before other threads start using it.
    return g_services;
}

void install_services(Services s) {
    std::lock_guard<std::mutex> lk(g_mu);
    // Replaces the set in place, so references handed out earlier now lead to the new services.
    g_services = std::move(s);
    g_installed = true;
}

}  // namespace vantle
