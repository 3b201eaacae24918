// Counter-Strike 2 and Dota 2 event rules: each game-state post is compared with what
// the earlier posts showed, and the local player's changes become game events (kills,
// multikills, round and match wins, MVPs, assists, the Aegis ...).
//
// Threads: the handler runs on the listener's thread; the engine thread reads the
// per-title status under the same mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "autoclip/source.h"
#include "json/reader.h"

namespace vantle::autoclip {

// What one title's posts showed, for the status.
struct GsiTitleStatus {
    bool received = false;
    std::uint64_t last_received_ms = 0;
    bool local_seen = false;
};

// What the rules remember between posts; reset whenever the running game changes.
struct GsiState {
    // Counter-Strike 2.
    std::optional<std::int64_t> last_round;
    std::optional<std::string> cs2_steamid;
    std::optional<std::string> my_team;
    std::optional<std::string> last_round_phase;
    std::optional<std::string> last_map_phase;
    bool snapshot_valid = false;
    std::uint32_t prev_round_kills = 0;
    bool mvps_known = false;
    std::uint32_t prev_mvps = 0;
    std::uint32_t prev_round_killhs = 0;
    bool cs2_local_seen = false;
    // Dota 2.
    bool kills_known = false;
    std::uint64_t prev_kills = 0;
    bool streak_active = false;
    std::uint64_t last_kill_ms = 0;
    std::uint32_t streak = 0;
    std::optional<std::string> dota_steamid;
    std::optional<std::string> matchid;
    std::uint64_t prev_assists = 0;
    bool had_aegis = false;
    bool won_reported = false;
    bool dota_local_seen = false;

    GsiTitleStatus cs2;
    GsiTitleStatus dota2;
};

struct GsiShared {
    std::mutex mu;
    GsiState state;
};

// Handles one accepted post that arrived at `now_ms`; events go to the sink after the
// state's mutex is released, in the order the rules made them.
void gsi_handle_payload(GsiShared& state, const AutoEventSink& sink, const json::Json& payload, std::uint64_t now_ms);

// The same rules, collecting the events instead of sending them (tests, benchmark).
std::vector<AutoEvent> gsi_apply_payload(GsiShared& state, const json::Json& payload, std::uint64_t now_ms);

}  // namespace vantle::autoclip
