/*
 * Keeps the built-in settings of the automatic clip events in columns that share one index, the
 * kind number, and turns them into the default map. The names and titles are open to other code,
 * while the on, before, after and min values are private and leave only through
 * default_auto_event_cfg. default_auto_clips_events calls that once per kind, sorts the results by
 * name and fills the map. Position is the sole link between a name and its values, so a kind must
 * be added, moved or removed at the same place in each column.
 */
#include "core/settings_auto_events.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vantle {

// Five parallel columns indexed by kind number; the engine, the default map and the
// normaliser all read these.
const std::array<std::string_view, kAutoEventKinds> kAutoEventNames = {
    "cs2_kill",         "cs2_headshot",    "cs2_multikill", "cs2_ace",      "cs2_knife",
    "cs2_zeus",         "cs2_sniper",      "cs2_blind",     "cs2_smoke",    "cs2_low_hp",
    "cs2_mvp",          "cs2_round_win",   "cs2_match_win", "lol_kill",     "lol_assist",
    "lol_first_blood",  "lol_multikill",   "lol_pentakill", "lol_ace",      "lol_objective",
    "lol_steal",        "lol_turret",      "lol_inhib",     "lol_win",      "dota2_kill",
    "dota2_assist",     "dota2_multikill", "dota2_rampage", "dota2_aegis",  "dota2_win",
    "rl_goal",          "rl_aerial_goal",  "rl_assist",     "rl_save",      "rl_epic_save",
    "rl_demo",          "rl_win",          "wt_kill",       "wt_multikill", "wt_death",
    "wt_crash",         "mc_kill",         "mc_death",      "mc_challenge", "mc_advancement",
    "steam_achievement"};

// The position here is the number that kAutoEventTitles stores: kind 13, lol_kill, has title 1 and
// so the key "lol". Reordering the keys means renumbering that column.
const std::array<std::string_view, kAutoTitles> kAutoTitleKeys = {"cs2", "lol", "dota2", "rl", "wt", "mc", "steam"};

// clang-format off
const std::array<std::uint8_t, kAutoEventKinds> kAutoEventTitles = {
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,          // cs2
     1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,                  // lol
     2,  2,  2,  2,  2,  2,                                      // dota2
     3,  3,  3,  3,  3,  3,  3,                                  // rl
     4,  4,  4,  4,                                              // wt
     5,  5,  5,  5,                                              // mc
     6,                                                          // steam
};
// clang-format on

namespace {

// clang-format off
constexpr std::array<std::uint8_t, kAutoEventKinds> kOn = {
     0,  0,  1,  1,  1,  1,  0,  0,  0,  0,  0,  0,  0,          // cs2
     0,  0,  0,  1,  1,  1,  0,  1,  0,  0,  0,                  // lol
     0,  0,  1,  1,  0,  0,                                      // dota2
     1,  0,  0,  0,  0,  0,  0,                                  // rl
     0,  1,  0,  0,                                              // wt
     1,  0,  1,  0,                                              // mc
     1,                                                          // steam
};
// A value left out of a column like this still compiles: later values move up one kind and the
// last becomes 0. One value too many is a compile error.
constexpr std::array<std::uint8_t, kAutoEventKinds> kBefore = {
     6,  6, 10, 15,  8,  8,  6,  8,  8,  8, 12, 12, 15,          // cs2
     8,  8, 10, 12, 20, 10, 10, 12,  8,  8, 15,                  // lol
     8,  8, 12, 20, 15, 15,                                      // dota2
     8,  8,  8,  8,  8,  6, 10,                                  // rl
     8, 12,  8,  8,                                              // wt
     8, 10, 10,  8,                                              // mc
    15,                                                          // steam
};
// Pairs with kBefore by position: kind 17, lol_pentakill, gets 20 before and 5 after.
constexpr std::array<std::uint8_t, kAutoEventKinds> kAfter = {
     2,  2,  3,  4,  3,  3,  2,  2,  2,  2,  3,  3,  5,          // cs2
     2,  2,  3,  3,  5,  3,  3,  3,  2,  2,  3,                  // lol
     2,  2,  3,  5,  3,  3,                                      // dota2
     4,  4,  4,  3,  3,  2,  4,                                  // rl
     3,  3,  2,  2,                                              // wt
     2,  2,  3,  3,                                              // mc
     3,                                                          // steam
};
// Nonzero just for the four multikill kinds (2, 16, 26 and 38), which get 2.
constexpr std::array<std::uint8_t, kAutoEventKinds> kMin = {
     0,  0,  2,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,          // cs2
     0,  0,  0,  2,  0,  0,  0,  0,  0,  0,  0,                  // lol
     0,  0,  2,  0,  0,  0,                                      // dota2
     0,  0,  0,  0,  0,  0,  0,                                  // rl
     0,  2,  0,  0,                                              // wt
     0,  0,  0,  0,                                              // mc
     0,                                                          // steam
};
// clang-format on

}  // namespace

// The index must be below kAutoEventKinds, since the array access does not check it. Index 2,
// cs2_multikill, gives on, 10, 3 and 2.
AutoEventCfg default_auto_event_cfg(std::size_t index) {
    // The values are matched to the fields by position, so this order has to follow the
    // declaration of AutoEventCfg.
    return AutoEventCfg{kOn[index] != 0, kBefore[index], kAfter[index], kMin[index]};
}

AutoEventMap default_auto_clips_events() {
    std::vector<std::pair<std::string, AutoEventCfg>> rows;
    rows.reserve(kAutoEventKinds);
    for (std::size_t i = 0; i < kAutoEventKinds; ++i)
        rows.emplace_back(std::string(kAutoEventNames[i]), default_auto_event_cfg(i));
    // Kind order is not name order: cs2_kill is kind 0, but cs2_ace, kind 3, sorts first, and the
    // dota2 rows move ahead of the lol ones. After the sort each row belongs behind those already
    // inserted, which is what the end() hint below claims.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    AutoEventMap map;
    // The names are moved out of the rows, which are not read again. If two kinds ever shared a
    // name, the stable sort would keep them in kind order and the higher kind's settings would
    // win.
    for (auto& [name, cfg] : rows) map.insert_or_assign(map.end(), std::move(name), cfg);
    return map;
}

}  // namespace vantle
