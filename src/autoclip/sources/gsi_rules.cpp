/*
 * Turns the games' state posts into highlight events by comparing each post with what earlier ones
 * left in GsiState. The title is found from the app id, and its rules then run under the shared
 * lock. Posts carry running totals, not single kills, so an event is a rise in a total or a change
 * of phase, and posts must be applied in the order they came. gsi_handle_payload passes the events
 * to a sink, while gsi_apply_payload returns them.
 */
#include "autoclip/sources/gsi_rules.h"

#include <limits>

#include "util/text.h"

namespace vantle::autoclip {

using json::Json;

namespace {

// Accepts null and non-objects and answers null, so lookups can be nested without a check at each
// step.
const Json* gsi_member(const Json* j, const char* key) {
    if (!j || !j->is_object()) return nullptr;
    auto it = j->find(key);
    return it == j->end() ? nullptr : &*it;
}

template <class... Keys>
const Json* gsi_path(const Json& root, Keys... keys) {
    // The fold below steps down one key at a time. After a miss the pointer is null and stays null
    // for the remaining keys.
    const Json* j = &root;
    ((j = gsi_member(j, keys)), ...);
    return j;
}

// Negative numbers, fractions and text give no value, and so does 3.0, which JSON parsing stores
// as a float.
std::optional<std::uint64_t> gsi_count(const Json* j) {
    if (!j) return std::nullopt;
    if (j->is_number_unsigned()) return j->get<std::uint64_t>();
    if (j->is_number_integer() && j->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(j->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::uint32_t> gsi_count32(const Json* j) {
    auto n = gsi_count(j);
    // Too large a number counts as unknown, where a plain cast would turn 4294967297 into 1.
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}

// The pointer leads into the payload and is good only as long as that lives.
const std::string* gsi_text(const Json* j) { return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr; }

std::string gsi_text_or_empty(const Json* j) {
    const std::string* s = gsi_text(j);
    return s ? *s : std::string();
}

AutoEvent gsi_event(std::string label, std::uint64_t now_ms, std::uint64_t hold_ms, std::uint32_t priority,
                    std::uint32_t count, std::uint8_t kind) {
    return AutoEvent{std::move(label), now_ms, hold_ms, priority, count, kind};
}

// ---- Counter-Strike 2 ------------------------------------------------------------------

struct Cs2Snapshot {
    std::string steamid;
    std::optional<std::string> team;
    std::optional<std::int64_t> round;
    std::uint32_t round_kills = 0;
    std::uint32_t round_killhs = 0;
    // Empty when the post has no count, so the rules keep the last known one instead of seeing a
    // fall to 0.
    std::optional<std::uint32_t> mvps;
    std::uint64_t health = 0, flashed = 0, smoked = 0;
    bool has_weapon = false;
    std::string weapon_name, weapon_type;
};

std::optional<Cs2Snapshot> cs2_snapshot(const Json& root) {
    const std::string* provider_id = gsi_text(gsi_path(root, "provider", "steamid"));
    const Json* player = gsi_member(&root, "player");
    const std::string* player_id = gsi_text(gsi_member(player, "steamid"));
    // The post must describe the player whose game sent it. One that shows somebody else gives no
    // snapshot, and that player's kills are not counted.
    if (!provider_id || !player_id || *provider_id != *player_id) return std::nullopt;
    const Json* state = gsi_member(player, "state");
    if (!state) return std::nullopt;
    auto kills = gsi_count32(gsi_member(state, "round_kills"));
    // The kill count is the one figure the rules cannot do without; the others below fall back to
    // 0 or stay empty.
    if (!kills) return std::nullopt;
    Cs2Snapshot s;
    s.steamid = *player_id;
    if (const std::string* t = gsi_text(gsi_member(player, "team"))) s.team = *t;
    if (const Json* r = gsi_path(root, "map", "round"); r && r->is_number_integer()) {
        if (r->is_number_unsigned()) {
            const auto u = r->get<std::uint64_t>();
            // A larger value would turn negative in the cast, so the round is left unknown.
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                s.round = static_cast<std::int64_t>(u);
        } else {
            s.round = r->get<std::int64_t>();
        }
    }
    s.round_kills = *kills;
    s.round_killhs = gsi_count32(gsi_member(state, "round_killhs")).value_or(0);
    s.mvps = gsi_count32(gsi_path(*player, "match_stats", "mvps"));
    s.health = gsi_count(gsi_member(state, "health")).value_or(0);
    s.flashed = gsi_count(gsi_member(state, "flashed")).value_or(0);
    s.smoked = gsi_count(gsi_member(state, "smoked")).value_or(0);
    if (const Json* weapons = gsi_member(player, "weapons"); weapons && weapons->is_object()) {
        for (const auto& [key, w] : weapons->items()) {
            const std::string* st = gsi_text(gsi_member(&w, "state"));
            // A weapon being reloaded is still the one in hand. The search ends at the first
            // match.
            if (!w.is_object() || !st || !(text::iequals_ascii(*st, "active") || text::iequals_ascii(*st, "reloading")))
                continue;
            s.has_weapon = true;
            s.weapon_name = gsi_text_or_empty(gsi_member(&w, "name"));
            s.weapon_type = gsi_text_or_empty(gsi_member(&w, "type"));
            break;
        }
    }
    return s;
}

void cs2_rules(GsiState& g, const Json& root, std::uint64_t now_ms, std::vector<AutoEvent>& out) {
    const std::string mode = gsi_text_or_empty(gsi_path(root, "map", "mode"));
    const std::string map_phase = text::ascii_lower(gsi_text_or_empty(gsi_path(root, "map", "phase")));
    const std::string round_phase = text::ascii_lower(gsi_text_or_empty(gsi_path(root, "round", "phase")));
    // This holds back events only. The state below is still updated, so with 3 kills in a warmup
    // post and 3 in the next live one of the same round, nothing is reported.
    const bool allowed = map_phase != "warmup" && mode != "custom" && mode != "training" && mode != "deathmatch" &&
                         mode != "gungametrbomb" && mode != "gungameprogressive";

    const auto snap = cs2_snapshot(root);
    if (snap && snap->team) {
        // Remembered across posts, because a round can end while the post shows another player and
        // the win still has to be matched to our side. Upper case is needed for the exact "T" and
        // "CT" tests below.
        std::string team = *snap->team;
        for (char& c : team)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        g.my_team = std::move(team);
    }

    // Fires on the change into "over". Repeated posts in that phase give nothing more, and neither
    // does a first post that is already in it, as no earlier phase is known.
    if (allowed && round_phase == "over" && g.last_round_phase && *g.last_round_phase != "over" && g.my_team)
        if (const std::string* win = gsi_text(gsi_path(root, "round", "win_team"));
            win && text::iequals_ascii(*win, *g.my_team))
            out.push_back(gsi_event("Round win", now_ms, 0, 8, 0, Cs2RoundWin));

    if (allowed && map_phase == "gameover" && g.last_map_phase && *g.last_map_phase != "gameover") {
        auto ct = gsi_count(gsi_path(root, "map", "team_ct", "score"));
        auto t = gsi_count(gsi_path(root, "map", "team_t", "score"));
        // The scores decide: on CT, 13 against 9 is a win, and a draw is none for either side.
        if (ct && t && g.my_team && ((*g.my_team == "T" && *ct < *t) || (*g.my_team == "CT" && *t < *ct)))
            out.push_back(gsi_event("Match win", now_ms, 0, 45, 0, Cs2MatchWin));
    }

    // Stored after the two tests above, which need the earlier phase. An absent phase does not
    // erase the last one, so "live", nothing, "over" still counts as a round end.
    if (!round_phase.empty()) g.last_round_phase = round_phase;
    if (!map_phase.empty()) g.last_map_phase = map_phase;
    if (!snap) return;

    g.cs2_local_seen = true;
    // With another account the old totals mean nothing. Marking them invalid makes this post the
    // new starting point, so it reports no kills and no MVP.
    if (!g.cs2_steamid || *g.cs2_steamid != snap->steamid) {
        g.cs2_steamid = snap->steamid;
        g.snapshot_valid = false;
        g.mvps_known = false;
    }
    if (snap->mvps) {
        if (allowed && round_phase == "over" && g.mvps_known && g.prev_mvps < *snap->mvps)
            out.push_back(gsi_event("MVP", now_ms, 0, 15, 0, Cs2Mvp));
        // Stored whatever the phase, so a rise seen outside "over" is taken in without an event
        // and does not show up later.
        g.mvps_known = true;
        g.prev_mvps = *snap->mvps;
    }

    // The kills this round started from: the previous snapshot's within one round, none
    // at a new round (kills already in its first post count), and the post's own when
    // nothing earlier is known.
    const std::pair<std::uint32_t, std::uint32_t> own{snap->round_kills, snap->round_killhs};
    const std::pair<std::uint32_t, std::uint32_t> prev{g.prev_round_kills, g.prev_round_killhs};
    // During "over" the round number may move on while the kills are still the old round's. With 2
    // kills in round 5, a post for round 6 in that phase with the same 2 must not read as a fresh
    // 2K.
    const std::pair<std::uint32_t, std::uint32_t> new_round = round_phase == "over" ? prev : std::pair{0u, 0u};
    std::pair<std::uint32_t, std::uint32_t> base;
    // In the live phase, 1 kill in round 4 followed by 1 kill in round 5 starts from 0 and is
    // reported. If the number was known and is now missing, the post is treated as a new round; if
    // it was not known before, the previous counts are used.
    if (g.last_round && snap->round)
        base = !g.snapshot_valid ? own : (*snap->round == *g.last_round ? prev : new_round);
    else if (g.last_round)
        base = g.snapshot_valid ? new_round : own;
    else
        base = g.snapshot_valid ? prev : own;

    // Must come after base is worked out and before the return below, so that posts without an
    // event still move the baseline.
    g.last_round = snap->round;
    g.snapshot_valid = true;
    g.prev_round_kills = snap->round_kills;
    g.prev_round_killhs = snap->round_killhs;

    if (!allowed || base.first >= snap->round_kills) return;
    const std::uint32_t n = snap->round_kills;
    // Stays empty in casual, where five kills give "5K" instead of an ace.
    std::optional<std::uint32_t> ace_at;
    if (mode == "scrimcomp2v2")
        ace_at = 2;
    else if (mode != "casual")
        ace_at = 5;
    // The label follows the round's total, not the rise: going from 1 to 3 kills in one post gives
    // a single "3K" with priority 10 * 3 + 10 = 40, and no event for the second kill.
    if (ace_at && n >= *ace_at)
        out.push_back(gsi_event("Ace", now_ms, 8000, 60, n, Cs2Ace));
    else if (n < 2)
        out.push_back(gsi_event("Kill", now_ms, 8000, 10, 0, Cs2Kill));
    else
        out.push_back(gsi_event(std::to_string(n) + "K", now_ms, 8000, 10 * n + 10, n, Cs2Multikill));
    // One event however many headshots were added, next to the kill event above.
    if (base.second < snap->round_killhs) out.push_back(gsi_event("Headshot", now_ms, 8000, 12, 0, Cs2Headshot));
    // This goes by the weapon in hand when the post was made. The chain yields at most one weapon
    // event.
    if (snap->has_weapon) {
        const std::string name = text::ascii_lower(snap->weapon_name);
        // Knives are found by type or by part of the name, so variants with longer names match as
        // well, whereas the guns below need the exact name.
        if (text::iequals_ascii(snap->weapon_type, "knife") || name.find("knife") != std::string::npos ||
            name.find("bayonet") != std::string::npos)
            out.push_back(gsi_event("Knife kill", now_ms, 8000, 44, 0, Cs2Knife));
        else if (name == "weapon_taser" || text::iequals_ascii(snap->weapon_type, "taser"))
            out.push_back(gsi_event("Zeus kill", now_ms, 8000, 42, 0, Cs2Zeus));
        else if (name == "weapon_ssg08")
            out.push_back(gsi_event("Scout kill", now_ms, 8000, 14, 0, Cs2Sniper));
        else if (name == "weapon_awp")
            out.push_back(gsi_event("AWP kill", now_ms, 8000, 14, 0, Cs2Sniper));
    }
    if (snap->flashed > 99) out.push_back(gsi_event("Blind kill", now_ms, 8000, 20, 0, Cs2Blind));
    if (snap->smoked > 99) out.push_back(gsi_event("Kill from a smoke", now_ms, 8000, 18, 0, Cs2Smoke));
    // Health 0 is left out, since it is also what a post without the field gives.
    if (snap->health >= 1 && snap->health <= 20) out.push_back(gsi_event("Low HP kill", now_ms, 8000, 16, 0, Cs2LowHp));
}

// ---- Dota 2 --------------------------------------------------------------------------

// A JSON non-negative integer, or decimal digits (one leading '+') fitting 64 bits.
std::optional<std::uint64_t> dota_count(const Json* j) {
    // Numbers are taken as they are; what follows handles totals sent as text, so "12" and "+12"
    // both give 12, and a lone "+" or "1.5" gives none.
    if (auto n = gsi_count(j)) return n;
    const std::string* s = gsi_text(j);
    if (!s) return std::nullopt;
    std::string_view v = *s;
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the product could already wrap. With a limit of 255, n = 25
        // and d = 6 is refused because (255 - 6) / 10 is 24, while d = 5 passes and gives 255.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

void dota_rules(GsiState& g, const Json& root, std::uint64_t now_ms, std::vector<AutoEvent>& out) {
    const Json* player = gsi_member(&root, "player");
    // The returns from here to the kill count come before the first write to g, so a post dropped
    // by them leaves the baseline and the streak as they were.
    if (!player || !player->is_object() || player->contains("team2") || player->contains("team3")) return;
    const std::string* steamid = gsi_text(gsi_member(player, "steamid"));
    const std::string* activity = gsi_text(gsi_member(player, "activity"));
    if (!steamid || !activity || activity->size() != 7 || !text::iequals_ascii(*activity, "playing")) return;

    std::optional<std::string> matchid;
    if (const Json* m = gsi_path(root, "map", "matchid")) {
        if (m->is_string())
            matchid = m->get<std::string>();
        else if (m->is_number_integer() || m->is_number_unsigned())
            matchid = m->dump();
    }
    // Only keys beginning with "slot" count, so an Aegis listed under another key is not seen.
    bool has_aegis = false;
    if (const Json* items = gsi_member(&root, "items"); items && items->is_object())
        for (const auto& [key, item] : items->items())
            if (key.starts_with("slot") && item.is_object()) {
                const std::string* name = gsi_text(gsi_member(&item, "name"));
                if (name && *name == "item_aegis") has_aegis = true;
            }
    const std::string game_state = gsi_text_or_empty(gsi_path(root, "map", "game_state"));
    const bool in_game = game_state == "DOTA_GAMERULES_STATE_PRE_GAME" || game_state == "DOTA_GAMERULES_STATE_GAME_IN_PROGRESS";
    const auto kills = dota_count(gsi_member(player, "kills"));
    if (!kills) return;
    const std::uint64_t assists = dota_count(gsi_member(player, "assists")).value_or(0);
    const std::string team_name = text::ascii_lower(gsi_text_or_empty(gsi_member(player, "team_name")));
    const std::string win_team = text::ascii_lower(gsi_text_or_empty(gsi_path(root, "map", "win_team")));
    // Without the first test, a post lacking both names would compare two empty strings and read
    // as a win.
    const bool won = !team_name.empty() && team_name == win_team;

    g.dota_local_seen = true;
    // A missing match id is no sign of a new match, but a kill count that went down is, as totals
    // do not fall within one.
    const bool new_match = !g.dota_steamid || *g.dota_steamid != *steamid || (matchid && g.matchid != matchid) ||
                           (g.kills_known && *kills < g.prev_kills);
    if (new_match) {
        // This post only sets the starting point. Joining at 7 kills with an Aegis in hand reports
        // nothing, and an eighth kill in the next post reports one.
        g.dota_steamid = *steamid;
        g.matchid = matchid;
        g.kills_known = true;
        g.prev_kills = *kills;
        g.prev_assists = assists;
        g.had_aegis = has_aegis;
        g.won_reported = won;
        g.streak = 0;
        g.streak_active = false;
        return;
    }
    // won_reported follows the current state, so the win is sent once for as long as the posts
    // keep showing it.
    if (won && !g.won_reported) out.push_back(gsi_event("Victory", now_ms, 0, 26, 0, Dota2Win));
    g.won_reported = won;
    if (has_aegis && !g.had_aegis && in_game) out.push_back(gsi_event("Aegis", now_ms, 0, 30, 0, Dota2Aegis));
    // Stored even outside play, so an Aegis first seen then is not announced when play resumes.
    g.had_aegis = has_aegis;
    // A rise of several assists in one post still gives one event.
    if (in_game && g.prev_assists < assists) out.push_back(gsi_event("Assist", now_ms, 0, 8, 0, Dota2Assist));
    g.prev_assists = assists;

    const std::uint64_t base = g.kills_known ? g.prev_kills : *kills;
    g.kills_known = true;
    // Moved on before the return below, so kills seen outside play are not counted later.
    g.prev_kills = *kills;
    if (!in_game || base >= *kills) return;
    std::uint64_t n = *kills - base;
    const std::uint64_t since = now_ms > g.last_kill_ms ? now_ms - g.last_kill_ms : 0;
    // The window runs from the last kill, not the first. A kill at 100000 starts a streak of 1;
    // one at 115000 is 15000 later and gives 1 + 1 = 2; the next at 133001 is 18001 later and
    // starts again at 1.
    if (g.streak_active && since <= 18000) n += g.streak;
    // Events carry a 32-bit count, so a larger streak is capped instead of cut to its low bits.
    const std::uint32_t streak = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
    g.streak = streak;
    g.streak_active = true;
    g.last_kill_ms = now_ms;
    if (n == 1) {
        out.push_back(gsi_event("Kill", now_ms, 19000, 10, 1, Dota2Kill));
        return;
    }
    // A streak sends the plain kill as well as the event named after its size. Two kills in one
    // post therefore give one "Kill" and one "Double kill".
    out.push_back(gsi_event("Kill", now_ms, 19000, 10, 0, Dota2Kill));
    // From the fifth kill on, each further rise within the window sends "Rampage" again.
    if (n == 2)
        out.push_back(gsi_event("Double kill", now_ms, 19000, 40, streak, Dota2Multikill));
    else if (n == 3)
        out.push_back(gsi_event("Triple kill", now_ms, 19000, 50, streak, Dota2Multikill));
    else if (n == 4)
        out.push_back(gsi_event("Ultra kill", now_ms, 19000, 60, streak, Dota2Multikill));
    else
        out.push_back(gsi_event("Rampage", now_ms, 19000, 70, streak, Dota2Rampage));
}

// 730 Counter-Strike 2, 570 Dota 2.
std::optional<std::uint8_t> gsi_title_of(const Json& payload) {
    const auto appid = gsi_count(gsi_path(payload, "provider", "appid"));
    // An empty optional never equals a number, so a missing app id falls through to no title.
    if (appid == 730u) return Cs2;
    if (appid == 570u) return Dota2;
    return std::nullopt;
}

void gsi_rules_locked(GsiShared& shared, std::uint8_t title, const Json& payload, std::uint64_t now_ms,
                      std::vector<AutoEvent>& out) {
    // The lock covers the rules and the status fields together, so status and reset_state cannot
    // see or clear a half-applied post.
    std::lock_guard<std::mutex> lk(shared.mu);
    GsiState& g = shared.state;
    GsiTitleStatus& st = title == Cs2 ? g.cs2 : g.dota2;
    if (title == Cs2)
        cs2_rules(g, payload, now_ms, out);
    else
        dota_rules(g, payload, now_ms, out);
    // Set even when the rules returned early: a post without a usable player still shows that the
    // game is sending.
    st.received = true;
    st.last_received_ms = now_ms;
    st.local_seen = title == Cs2 ? g.cs2_local_seen : g.dota_local_seen;
}

}  // namespace

std::vector<AutoEvent> gsi_apply_payload(GsiShared& state, const Json& payload, std::uint64_t now_ms) {
    std::vector<AutoEvent> out;
    const auto title = gsi_title_of(payload);
    if (!title) return out;
    gsi_rules_locked(state, *title, payload, now_ms, out);
    return out;
}

void gsi_handle_payload(GsiShared& state, const AutoEventSink& sink, const Json& payload, std::uint64_t now_ms) {
    const auto title = gsi_title_of(payload);
    // A post from an unknown app changes nothing, not even the receiving status.
    if (!title) return;
    autoclip_debug_dump(title_key(*title), payload);
    std::vector<AutoEvent> events;
    gsi_rules_locked(state, *title, payload, now_ms, events);
    // The lock was released when gsi_rules_locked returned, so a slow sink does not hold up
    // status.
    for (auto& ev : events) sink.send_event(std::move(ev));
}

}  // namespace vantle::autoclip
