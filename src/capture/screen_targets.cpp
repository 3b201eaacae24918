/*
 * Turns the platform's displays and windows into the entries a user can pick for recording, and
 * into the JSON reply that carries them. One process snapshot supplies both the owners' names and
 * the daemon's parent process; each on-screen window then passes a chain of filters before it is
 * listed, and the displays are added after that. Looking up a single target by id or number
 * queries the platform anew, so a display or window that went away since the listing is noticed.
 * Nothing is cached between calls.
 */
#include "capture/screen_targets.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "capture/displays.h"
#include "platform/windows.h"
#include "util/text.h"

namespace vantle::capture {

namespace {

// Clamps before casting, because casting a double outside the target range is undefined. NaN fails
// r > 0 and gives 0, as negative sizes do; 99.5 gives 100.
std::uint32_t round_u32(double v) {
    const double r = std::round(v);
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(r);
}

// Negative values are kept, since a display may lie left of or above the origin. NaN is tested
// first because it would fail both range comparisons and reach the cast.
std::int32_t round_i32(double v) {
    const double r = std::round(v);
    if (std::isnan(r)) return 0;
    if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(r);
}

using Names = std::map<std::uint32_t, std::string>;

// Should a pid occur twice in the snapshot, the later entry wins.
Names process_names(const std::vector<platform::ProcessInfo>& snap) {
    Names names;
    for (const auto& p : snap)
        if (p.pid > 0) names[static_cast<std::uint32_t>(p.pid)] = p.name;
    return names;
}

// The exe comes from the process snapshot, with the window's owner name as fallback when the pid
// is absent or its name is empty. A blank window name is likewise replaced by the owner name.
// Cleaning runs before the cut to 120 characters, so removed characters don't use up the limit.
ListedWindow window_target_entry(const WindowEntry& w, const Names& names) {
    ListedWindow out;
    auto it = names.find(w.owner_pid);
    out.exe = it != names.end() && !it->second.empty() ? text::lossy_utf8(it->second) : w.owner_name;
    const std::string name = text::lossy_utf8(w.window_name);
    const std::string owner = text::lossy_utf8(w.owner_name);
    const std::string chosen = text::trim(name).empty() ? owner : name;
    out.title = std::string(text::take_chars(clean_display_title(chosen), 120));
    out.id = std::to_string(w.number);
    out.window_number = w.number;
    out.pid = w.owner_pid;
    out.width = round_u32(w.width);
    out.height = round_u32(w.height);
    out.minimized = false;
    return out;
}

// Expects the name already in lower case. Explorer is hidden for the title "Program Manager"
// alone, so its ordinary folder windows stay listed.
bool system_exe(const std::string& lower, const std::string& title) {
    static const std::set<std::string> kHidden = {
        "vantle.exe",       "vantled.exe",           "lockapp.exe",
        "searchapp.exe",    "searchhost.exe",        "textinputhost.exe",
        "shellexperiencehost.exe", "startmenuexperiencehost.exe"};
    return kHidden.count(lower) > 0 || (lower == "explorer.exe" && title == "Program Manager");
}

}  // namespace

bool is_invisible_format_char(char32_t c) {
    return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
           c == 0x17B5 || (c >= 0x180B && c <= 0x180E) || c == 0x200B || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || c == 0xFEFF ||
           c == 0xFFA0 || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string clean_display_title(std::string_view title) {
    const std::string valid = text::lossy_utf8(title);
    std::string kept;
    kept.reserve(valid.size());
    for (char32_t c : text::to_u32(valid)) {
        // The two joiners U+200C and U+200D are dropped here but are not part of
        // is_invisible_format_char, so other callers of that test see them as visible.
        if (is_invisible_format_char(c) || c == 0x200C || c == 0x200D) continue;
        text::append_utf8(kept, c);
    }
    // Trimming comes last because removing characters can expose white space: a zero-width space
    // followed by a blank leaves a leading blank.
    return std::string(text::trim(kept));
}

// The system names are compared exactly, including case, against the window's owner name and not
// its title.
bool is_capturable_window(const WindowEntry& w) {
    static const std::set<std::string> kSystem = {"Dock",           "Spotlight",      "Window Server",
                                                  "Control Center", "Control Centre", "Notification Center"};
    return w.layer == 0 && w.alpha > 0.0 && kSystem.count(w.owner_name) == 0;
}

std::vector<ListedMonitor> list_display_targets(const platform::Platform& p) {
    const auto pointer = p.displays->pointer_location();
    const auto displays = list_displays(p);
    std::vector<ListedMonitor> out;
    out.reserve(displays.size());
    for (std::size_t i = 0; i < displays.size(); ++i) {
        const auto& d = displays[i];
        ListedMonitor m;
        m.id = std::to_string(d.id);
        // The name follows the position in the current list and may shift when displays change;
        // the id is what find_display_target matches.
        m.name = "Display " + std::to_string(i + 1);
        if (d.builtin) m.model = "Built-in display";
        m.display_id = d.id;
        m.width = round_u32(d.width);
        m.height = round_u32(d.height);
        m.left = round_i32(d.x);
        m.top = round_i32(d.y);
        m.primary = d.main;
        // The right and bottom edges are exclusive, so adjoining displays don't both claim the
        // pointer: with a 1920-point display at x 0, x 1920 belongs to its neighbour. Without a
        // pointer location the flag is false.
        m.under_cursor = pointer && d.x <= pointer->x && pointer->x < d.x + d.width && d.y <= pointer->y &&
                         pointer->y < d.y + d.height;
        out.push_back(std::move(m));
    }
    return out;
}

ScreenTargets collect_screen_targets(const platform::Platform& p) {
    ScreenTargets t;
    const auto snap = p.processes->snapshot();
    const Names names = process_names(snap);
    // The daemon's own windows and those of the process that started it are left out. A parent pid
    // of 0 or less is ignored.
    std::set<std::uint32_t> excluded{p.system->self_pid()};
    for (const auto& proc : snap)
        if (static_cast<std::uint32_t>(proc.pid) == p.system->self_pid() && proc.parent > 0)
            excluded.insert(static_cast<std::uint32_t>(proc.parent));
    const auto windows =
        list_windows(p, platform::kWindowListOptionOnScreenOnly | platform::kWindowListExcludeDesktopElements,
                     platform::kNullWindowID);
    for (const auto& w : windows) {
        if (!is_capturable_window(w)) continue;
        ListedWindow lw = window_target_entry(w, names);
        const std::string lower = text::ascii_lower(lw.exe);
        if (lower == "vantled" || lower == "vantle") continue;
        // The title can still be empty after the owner fallback, when cleaning removed all its
        // characters.
        if (text::trim(lw.title).empty()) continue;
        if (excluded.count(w.owner_pid)) continue;
        if (system_exe(lower, lw.title)) continue;
        // Either side being too small is enough to drop the window: 160x119 goes, 160x120 stays.
        // The sizes are already rounded, so a width of 159.5 passes as 160.
        if (lw.width < 160 || lw.height < 120) continue;
        t.windows.push_back(std::move(lw));
    }
    t.monitors = list_display_targets(p);
    return t;
}

json::Json screen_targets_to_json(const ScreenTargets& t) {
    json::Json monitors = json::Json::array();
    for (const auto& m : t.monitors) {
        json::Json o{{"id", m.id},         {"name", m.name},       {"width", m.width},
                     {"height", m.height}, {"left", m.left},       {"top", m.top},
                     {"primary", m.primary}, {"under_cursor", m.under_cursor}};
        // The key is absent, not null, when the model is unknown.
        if (m.model) o["model"] = *m.model;
        monitors.push_back(std::move(o));
    }
    json::Json windows = json::Json::array();
    for (const auto& w : t.windows)
        windows.push_back(json::Json{{"id", w.id},
                                     {"title", w.title},
                                     {"exe", w.exe},
                                     {"pid", w.pid},
                                     {"minimized", w.minimized},
                                     {"width", w.width},
                                     {"height", w.height}});
    return json::Json{{"monitors", monitors}, {"windows", windows}, {"portal", t.portal}, {"regions", t.regions}};
}

Result<ListedMonitor> find_display_target(const platform::Platform& p, std::string_view id) {
    for (auto& m : list_display_targets(p))
        if (m.id == id) return m;
    return Err("That display is no longer connected.");
}

std::optional<ListedWindow> find_window_target(const platform::Platform& p, std::int64_t number) {
    // The range is checked before narrowing to 32 bits; otherwise 4294967297 would wrap to 1 and
    // find an unrelated window.
    if (number <= 0 || number > 4294967295LL) return std::nullopt;
    auto w = find_window(p, static_cast<std::uint32_t>(number));
    if (!w || !is_capturable_window(*w)) return std::nullopt;
    return window_target_entry(*w, process_names(p.processes->snapshot()));
}

json::Json screen_targets_reply(const platform::Platform& p) {
    return screen_targets_to_json(collect_screen_targets(p));
}

}  // namespace vantle::capture
