/*
 * Names the running programs that claim a shortcut, by matching against a fixed table.
 * `hotkey_claims_report` collects the process names and passes them to `hotkey_claims_for`, which
 * tests a program's shortcuts first and its processes second. Wanted and listed shortcuts both go
 * through `normalise_shortcut`, so they match whatever their spelling or order of modifiers.
 */
#include "hotkeys/claims.h"

#include <array>
#include <initializer_list>
#include <set>

#include "platform/platform.h"
#include "util/text.h"

namespace vantle::hotkeys {

namespace {

// `processes` must be written in lower case: they are compared as they stand with lower-cased
// running names. `shortcuts` are normalised at each comparison.
struct Claimant {
    std::string_view name;
    std::initializer_list<std::string_view> processes;
    std::initializer_list<std::string_view> shortcuts;
};

// Process names as each system shows them (Windows names, and the Linux names of the
// same programs where they have one): inert on a machine without such processes.
const std::array<Claimant, 6>& claimants() {
    static const std::array<Claimant, 6> t = {{
        {"the NVIDIA overlay", {"nvidia overlay.exe", "nvidia app.exe", "nvsphelper64.exe"},
         {"alt+z", "alt+f10", "alt+f9", "alt+f1", "alt+f12"}},
        {"AMD Radeon Software", {"radeonsoftware.exe", "cnext.exe"},
         {"alt+r", "ctrl+shift+e", "ctrl+shift+s", "ctrl+shift+i"}},
        {"Xbox Game Bar", {"gamebar.exe", "gamebarftserver.exe"},
         {"meta+g", "meta+alt+g", "meta+alt+r", "meta+alt+printscreen", "meta+alt+m"}},
        {"Steam", {"steam.exe", "steamwebhelper.exe", "steam", "steamwebhelper"}, {"f12", "shift+tab"}},
        {"Medal", {"medal.exe"}, {"f8"}},
        {"ShareX", {"sharex.exe"},
         {"printscreen", "ctrl+printscreen", "shift+printscreen", "alt+printscreen", "ctrl+shift+printscreen"}},
    }};
    return t;
}

// `wanted` must already be normalised; only the table's side is converted here.
bool claims(const Claimant& c, const std::string& wanted) {
    for (auto s : c.shortcuts)
        if (normalise_shortcut(s) == wanted) return true;
    return false;
}

}  // namespace

// Modifiers become flags, so their order and repetition do not matter: "Shift + Win+PrtSc" gives
// "meta+shift+printscreen". Of several ordinary keys the last one wins, so "a+b" gives "b".
std::string normalise_shortcut(std::string_view shortcut) {
    bool ctrl = false, meta = false, alt = false, shift = false;
    std::string key;
    for (std::string_view part : text::split(shortcut, '+')) {
        // Text that is not valid UTF-8 is not trimmed but still takes part in the comparison.
        part = text::is_valid_utf8(part) ? text::trim(part) : part;
        // Blank parts are dropped, so a text of spaces and plus signs alone gives an empty result,
        // which both lookups treat as no shortcut.
        if (part.empty()) continue;
        const std::string w = text::ascii_lower(part);
        if (w == "ctrl" || w == "control" || w == "cmd" || w == "command" || w == "cmdorctrl" ||
            w == "commandorcontrol")
            ctrl = true;
        else if (w == "meta" || w == "win" || w == "super")
            meta = true;
        else if (w == "alt" || w == "option")
            alt = true;
        else if (w == "shift")
            shift = true;
        else if (w == "prtsc" || w == "print" || w == "printscr" || w == "printscreen")
            key = "printscreen";
        else
            key = w;
    }
    std::string out;
    if (ctrl) out += "ctrl+";
    if (meta) out += "meta+";
    if (alt) out += "alt+";
    if (shift) out += "shift+";
    return out + key;
}

std::vector<std::string> hotkey_claims_for(std::string_view shortcut, const std::vector<std::string>& running) {
    const std::string wanted = normalise_shortcut(shortcut);
    std::vector<std::string> out;
    if (wanted.empty()) return out;
    std::set<std::string> names;
    for (const auto& n : running) names.insert(text::ascii_lower(n));
    for (const auto& c : claimants()) {
        if (!claims(c, wanted)) continue;
        for (auto p : c.processes) {
            if (names.count(std::string(p))) {
                out.emplace_back(c.name);
                // One running process is enough; a program with several of them is named once.
                break;
            }
        }
    }
    return out;
}

std::vector<std::string> hotkey_claims_report(std::string_view shortcut) {
    // Tested before the snapshot, so a blank shortcut does not cost a walk through the process
    // list.
    if (normalise_shortcut(shortcut).empty()) return {};
    std::vector<std::string> running;
    // Without a platform or a process list `running` stays empty and no program is reported.
    if (const auto p = platform::current_platform(); p && p->processes)
        for (const auto& proc : p->processes->snapshot()) running.push_back(proc.name);
    return hotkey_claims_for(shortcut, running);
}

}  // namespace vantle::hotkeys
