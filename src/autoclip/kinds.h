// Game events as the auto-clip engine sees them: the event record every source sends,
// the kind and title lookups, and the one rule for whether an event qualifies for a
// clip under the user's per-kind settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_auto_events.h"

namespace vantle::autoclip {

// Title indexes (`AutoTitle`, kAutoTitleKeys order); every index above 6 means no title.
inline constexpr std::uint8_t Cs2 = 0, Lol = 1, Dota2 = 2, Rl = 3, Wt = 4, Mc = 5, Steam = 6, NoTitle = 255;

// Kind indexes (`AutoEventKind`, kAutoEventNames order) that the code here names.
inline constexpr std::uint8_t Cs2Kill = 0, Cs2Headshot = 1, Cs2Multikill = 2, Cs2Ace = 3, Cs2Knife = 4, Cs2Zeus = 5,
                              Cs2Sniper = 6, Cs2Blind = 7, Cs2Smoke = 8, Cs2LowHp = 9, Cs2Mvp = 10, Cs2RoundWin = 11,
                              Cs2MatchWin = 12, LolMultikill = 16, Dota2Kill = 24, Dota2Assist = 25,
                              Dota2Multikill = 26, Dota2Rampage = 27, Dota2Aegis = 28, Dota2Win = 29, RlGoal = 30,
                              WtMultikill = 38;
inline constexpr std::uint8_t LolKill = 13, LolAssist = 14, LolFirstBlood = 15, LolPentakill = 17, LolAce = 18,
                              LolObjective = 19, LolSteal = 20, LolTurret = 21, LolInhib = 22, LolWin = 23,
                              RlAerialGoal = 31, RlAssist = 32, RlSave = 33, RlEpicSave = 34, RlDemo = 35, RlWin = 36,
                              WtKill = 37, WtDeath = 39, WtCrash = 40, McKill = 41, McDeath = 42, McChallenge = 43,
                              McAdvancement = 44, SteamAchievement = 45;

// One game event, as a source words it.
struct AutoEvent {
    std::string label;
    std::uint64_t at_ms = 0;    // wall clock, Unix milliseconds
    std::uint64_t hold_ms = 0;  // how long the open batch waits for follow-ups
    std::uint32_t priority = 0; // the highest leads a clip
    std::uint32_t count = 0;    // a multikill's size and the like; 0 when not counted
    std::uint8_t kind = 0;      // 0..45
};

std::string_view kind_name(std::uint8_t kind);
std::uint8_t kind_title(std::uint8_t kind);
// "" for an index that is no title.
std::string_view title_key(std::uint8_t title);

// The user's row for the kind, else its built-in row.
AutoEventCfg event_cfg_for(const AutoEventMap& events, std::uint8_t kind);
// On, and for the five counted kinds a count of at least `min`.
bool qualifies(const AutoEventMap& events, const AutoEvent& ev);

}  // namespace vantle::autoclip
