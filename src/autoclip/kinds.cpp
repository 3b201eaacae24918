/*
 * Looks up an event kind's name, title and settings, and decides whether an event earns a clip.
 * Indexes outside the tables get a neutral answer instead of an out-of-bounds read.
 */
#include "autoclip/kinds.h"

namespace vantle::autoclip {

std::string_view kind_name(std::uint8_t kind) { return kind < kAutoEventKinds ? kAutoEventNames[kind] : ""; }

std::uint8_t kind_title(std::uint8_t kind) { return kind < kAutoEventKinds ? kAutoEventTitles[kind] : NoTitle; }

std::string_view title_key(std::uint8_t title) { return title < kAutoTitles ? kAutoTitleKeys[title] : ""; }

AutoEventCfg event_cfg_for(const AutoEventMap& events, std::uint8_t kind) {
    if (kind >= kAutoEventKinds) return AutoEventCfg{};
    auto it = events.find(kAutoEventNames[kind]);
    return it != events.end() ? it->second : default_auto_event_cfg(kind);
}

bool qualifies(const AutoEventMap& events, const AutoEvent& ev) {
    const AutoEventCfg cfg = event_cfg_for(events, ev.kind);
    if (!cfg.on) return false;
    // Kinds outside this list ignore `min`. A multikill with count 3 is refused when `min` is 4
    // and accepted when it is 3.
    const bool counted = ev.kind == Cs2Multikill || ev.kind == LolMultikill || ev.kind == Dota2Multikill ||
                         ev.kind == RlGoal || ev.kind == WtMultikill;
    return !counted || ev.count >= cfg.min;
}

}  // namespace vantle::autoclip
