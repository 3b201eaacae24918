// The game-state integration file `gamestate_integration_vantle.cfg` that makes
// Counter-Strike 2 and Dota 2 post their state to our listener: where it goes, what it
// says, and putting it in and taking it back out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "autoclip/integrations.h"

namespace vantle::autoclip {

inline constexpr std::string_view kGsiConfigName = "gamestate_integration_vantle.cfg";
// The refusal of a token that is not one the settings store makes (`usable_gsi_token`).
inline constexpr std::string_view kUnusableGsiToken =
    "The game-state token holds characters the game's config file cannot take; turn the integration off and "
    "on again for a new one.";

// The file's text for a title (Cs2 or Dota2): CRLF lines, the last one ended too.
std::string render_gsi_config(std::uint8_t title, std::uint16_t port, std::string_view token);

std::unique_ptr<TitleIntegration> make_cs2_integration();
std::unique_ptr<TitleIntegration> make_dota2_integration();

}  // namespace vantle::autoclip
