// Per-title integrations and the running title. Some games only talk to the daemon
// once a file of ours sits in their own configuration folders (Counter-Strike 2 and
// Dota 2 game-state integration, Rocket League's stats interface); the setup here puts
// those files in and takes them out again, and keeps per title what it found for the
// status command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "autoclip/kinds.h"
#include "core/detected_game.h"
#include "util/result.h"

namespace vantle::autoclip {

// Which title the detected game is, if any.
std::optional<std::uint8_t> running_title(const DetectedGame& game);

struct InstallContext {
    std::string gsi_token;
    std::uint16_t gsi_port = 47651;
};

class TitleIntegration {
public:
    virtual ~TitleIntegration() = default;
    virtual std::uint8_t title() const = 0;
    // Folders found without help from a running game.
    virtual std::vector<std::filesystem::path> default_dirs() const = 0;
    // The folder that belongs to the running game's executable.
    virtual std::optional<std::filesystem::path> dir_for_exe(const std::filesystem::path& exe) const = 0;
    // true: written; false: already exactly this; error: the sentence.
    virtual Result<bool> install(const std::filesystem::path& dir, const InstallContext& ctx) const = 0;
    // true: removed; false: nothing of ours there; error: the system's text.
    virtual Result<bool> uninstall(const std::filesystem::path& dir) const = 0;
    virtual std::string not_found_message() const = 0;
};

struct IntegrationStatus {
    std::vector<std::filesystem::path> folders;
    std::optional<std::string> message;
    std::string setup = "off";  // "off", "installed", "failed", "not_found"
    bool needs_restart = false;
    std::optional<bool> enabled;
};

// Installs (enabled) or takes back out (switched off after being on) the title's file.
void integration_setup(const TitleIntegration& integration, bool enabled, const InstallContext& ctx,
                       const std::optional<std::filesystem::path>& extra_folder, bool game_running);
// A copy of the title's entry; an untouched title reads "off".
IntegrationStatus integration_status_of(std::uint8_t title);
// Whether the folder is among the title's recorded ones (match keys compared).
bool integration_has_folder(std::uint8_t title, const std::filesystem::path& dir);
// The title stopped being the running one.
void integration_clear_restart(std::uint8_t title);
// Forgets every entry (tests).
void integration_reset_for_tests();

}  // namespace vantle::autoclip
