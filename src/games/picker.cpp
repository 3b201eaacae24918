/*
 * Turns the running processes into two lists, programs to pick from and processes rated as games,
 * and describes in text the clips that have no game. Both lists take one process snapshot, pass it
 * through a chain of filters, sort the rows and fold duplicates, by path in the first and by
 * display name in the second. The clip summary reduces each file name to a shape, so that names
 * built on the same pattern are counted together. Missing platform services give empty or poorer
 * lists, not errors.
 */
#include "games/picker.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "capture/screen_targets.h"
#include "detection/bundles.h"
#include "detection/classify.h"
#include "detection/installed_apps.h"
#include "detection/names.h"
#include "detection/pinned.h"
#include "detection/process_facts.h"
#include "detection/window_list.h"
#include "library/clip_list.h"
#include "library/unicode_lower.h"
#include "mp4/boxes.h"
#include "mp4/movie.h"
#include "util/text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// Framework, XPC service, app extension and helper processes of an app.
constexpr std::string_view kAuxiliaryPathParts[] = {"/Contents/Frameworks/", "/Contents/XPCServices/",
                                                    "/Contents/Library/", ".appex/", "/Contents/Helpers/"};
// Matched whole against the lower-cased process name, so entries must be lower case.
constexpr std::string_view kShellProcesses[] = {
    "vantle",         "vantled",           "dwm.exe",          "sihost.exe",
    "lockapp.exe",    "logonui.exe",       "explorer.exe",     "searchapp.exe",
    "searchhost.exe", "textinputhost.exe", "shellexperiencehost.exe", "applicationframehost.exe",
    "startmenuexperiencehost.exe"};

// Words that stay readable in a name shape. They are compared with a whole lower-cased run of
// letters, so an entry with a capital, digit or space would never match.
constexpr std::string_view kShapeWords[] = {"obs",     "vid",     "clip",      "trim",      "clips",     "medal",
                                            "video",   "vantle",  "replay",    "screen",    "desktop",   "moments",
                                            "highlight", "recording", "shadowplay", "steelseries"};

// Looking for the mark means opening the clip, so only this many clips are examined per summary.
constexpr std::size_t kMarkedLooked = 300;
constexpr std::size_t kShapesShown = 8;

// An exact, case-sensitive match; callers lower-case the text first. The array length is deduced,
// so lists of different sizes share this.
template <std::size_t N>
bool listed(const std::string_view (&list)[N], std::string_view s) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Matches a part anywhere in the path and minds case, so it is given the path as it stands and not
// the lower-cased key.
bool is_auxiliary_path(std::string_view path) {
    return std::any_of(std::begin(kAuxiliaryPathParts), std::end(kAuxiliaryPathParts),
                       [&](std::string_view part) { return path.find(part) != std::string_view::npos; });
}

// has_window can be true with an empty title, when none of the real windows has a usable one.
struct WindowState {
    bool has_window = false;
    std::string title;
};

// Goes through all windows of the process even after the first match, because an untitled window
// may come before a titled one.
WindowState window_state_of(const std::vector<capture::WindowInfo>& windows, std::uint32_t pid) {
    WindowState s;
    for (const auto& w : windows) {
        if (w.owner_pid != pid || !capture::is_real_window(w)) continue;
        s.has_window = true;
        if (s.title.empty()) s.title = capture::clean_display_title(w.window_name);
    }
    return s;
}

// A clip that cannot be read counts as unmarked. The prefix alone is 12 bytes, so a tag with
// nothing after the colon still counts.
bool carries_vantle_mark(const fs::path& clip) {
    auto movie = mp4::read_mp4_file(clip, mp4::Mp4Detail::Header);
    if (!movie.ok()) return false;
    const std::string* desc = movie->metadata_text(mp4::fourcc("desc"));
    return desc && desc->size() > 11 && desc->starts_with("vantle_game:");
}

// ASCII is decided without ICU. Beyond it, anything alphabetic counts, so "é" and a Chinese
// character are both letters.
bool is_shape_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

// Takes in more than decimal digits: "²" counts too. name_shape asks is_shape_letter first, so
// this sees only what is not alphabetic.
bool is_shape_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A folder without a trailing separator, so that "/clips/" and "/clips" compare alike.
fs::path without_trailing_separator(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    // The root has no relative path, which ends the loop at "/"; its parent is itself, so it would
    // otherwise never stop.
    return p;
}

// Adds the gathered word to the shape and empties it for the next one. "Clip" gives "clip",
// "Valorant" gives "a", and "MedalTVValorant" gives "medaltv" through the prefix rule. An empty
// word adds nothing, so neighbouring digits or signs get no "a" between them.
void end_shape_word(std::string& shape, std::string& word) {
    if (word.empty()) return;
    const std::string lower = unicode_lower(word);
    if (listed(kShapeWords, lower))
        shape += lower;
    else if (text::char_count(lower) >= 7 && lower.starts_with("medaltv"))
        shape += "medaltv";
    else
        shape += 'a';
    word.clear();
}

// Cuts at the last dot only, so "a.b.mp4" gives "a.b". A leading dot is not taken as an extension:
// ".mp4" stays whole.
std::string stem_of(const fs::path& clip) {
    const std::string name = clip.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

}  // namespace

std::vector<RunningApp> list_running_apps(const platform::Platform& p) {
    std::vector<RunningApp> rows;
    if (!p.processes) return rows;
    const auto snapshot = p.processes->snapshot();
    // Without a window service the rows are still built, all marked as windowless.
    const auto windows = p.windows ? capture::list_onscreen_windows(p, false) : std::vector<capture::WindowInfo>{};
    const std::uint32_t self = p.system ? p.system->self_pid() : 0;
    // Maps the lower-cased path to a position in rows. Positions survive the growth of the vector,
    // where pointers would not; they hold only until the sort below, after the last lookup.
    std::unordered_map<std::string, std::size_t> by_path;
    for (const auto& proc : snapshot) {
        // A process without a known path cannot be told apart by path, so it gets no row.
        if (!proc.exe || detection::is_system_path(*proc.exe)) continue;
        const std::string path = detection::path_text(*proc.exe);
        if (is_auxiliary_path(path)) continue;
        if (static_cast<std::uint32_t>(proc.pid) == self) continue;
        const std::string name = detection::lowercase_lossy(proc.name);
        if (name.empty() || listed(kShellProcesses, name)) continue;
        WindowState w = window_state_of(windows, static_cast<std::uint32_t>(proc.pid));
        const std::string key = text::ascii_lower(path);
        // A further process of a listed program only adds to its row: one window among them is
        // enough for has_window, and the first non-empty title stays. Name and path remain those
        // of the process seen first.
        if (auto it = by_path.find(key); it != by_path.end()) {
            RunningApp& row = rows[it->second];
            row.has_window = row.has_window || w.has_window;
            if (row.window_title.empty() && !w.title.empty()) row.window_title = std::move(w.title);
            continue;
        }
        by_path.emplace(key, rows.size());
        rows.push_back({name, path, detection::bundle_display_name(*proc.exe), std::move(w.title), w.has_window});
    }
    // has_window is negated because false sorts before true. No two rows share a path, so the
    // order is fully determined.
    std::sort(rows.begin(), rows.end(), [](const RunningApp& a, const RunningApp& b) {
        return std::tuple(!a.has_window, std::string_view(a.executable), a.exe_path) <
               std::tuple(!b.has_window, std::string_view(b.executable), b.exe_path);
    });
    return rows;
}

json::Json running_apps_json(const std::vector<RunningApp>& apps) {
    json::Json out = json::Json::array();
    for (const auto& a : apps) {
        json::Json row = json::Json::object();
        // Unknown values are written as null, so each row has all five members.
        row["executable"] = a.executable;
        row["exe_path"] = a.exe_path ? json::Json(*a.exe_path) : json::Json(nullptr);
        row["display_name"] = a.display_name ? json::Json(*a.display_name) : json::Json(nullptr);
        row["window_title"] = a.window_title;
        row["has_window"] = a.has_window;
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<DetectedGameRow> collect_detected_games(const platform::Platform& p, const CustomGameList& custom_games,
                                                    const StringList& excluded_processes) {
    std::vector<DetectedGameRow> rows;
    if (!p.processes) return rows;
    const auto snapshot = detection::take_process_snapshot(p);
    // Read once, so every row is compared with the same pin even if it changes meanwhile.
    const std::uint32_t pinned = detection::pinned_game_pid.load();
    const auto installed = detection::installed_exe_set(detection::installed_apps_json(detection::installed_apps_cached()));
    for (const auto& proc : snapshot) {
        const std::string name = detection::lowercase_lossy(proc.name);
        // Exclusion is tested before the arguments are inspected, so it wins over any evidence and
        // spares that work.
        if (detection::process_is_excluded(excluded_processes, name, proc.interpreter)) continue;
        const auto args = detection::inspect_process_app(*p.processes, proc);
        if (!detection::classify_process(name, proc.exe, args, installed, custom_games, proc.interpreter)) continue;
        const auto pid = static_cast<std::uint32_t>(proc.pid);
        // A pin of 0 means that nothing is pinned, so it must not match a process whose pid is 0.
        rows.push_back({detection::known_game_name(name, proc.exe, args, custom_games, proc.interpreter), name, pid,
                        pinned != 0 && pinned == pid});
    }
    std::sort(rows.begin(), rows.end(), [](const DetectedGameRow& a, const DetectedGameRow& b) {
        return std::tie(a.name, a.pid) < std::tie(b.name, b.pid);
    });
    // Sorting has put equal names side by side, so comparing with the last kept row is enough. For
    // one name with pids 40, 77 and 90 and 77 pinned, 40 is kept, 77 replaces it and 90 is
    // dropped. Without a pin the lowest pid stays.
    std::vector<DetectedGameRow> kept;
    for (auto& row : rows) {
        if (!kept.empty() && kept.back().name == row.name) {
            if (row.active) kept.back() = std::move(row);
            continue;
        }
        kept.push_back(std::move(row));
    }
    return kept;
}

json::Json detected_games_json(const std::vector<DetectedGameRow>& rows) {
    json::Json out = json::Json::array();
    for (const auto& r : rows)
        out.push_back({{"name", r.name}, {"executable", r.executable}, {"pid", r.pid}, {"active", r.active}});
    return out;
}

std::string name_shape(std::string_view stem) {
    std::string shape;
    std::string word;
    for (char32_t c : text::to_u32(text::lossy_utf8(stem))) {
        if (is_shape_letter(c)) {
            text::append_utf8(word, c);
            continue;
        }
        // The word before this character must go in first, or the shape would lose the order of
        // the name. "obs 2024.1" gives "obs 9999.9".
        end_shape_word(shape, word);
        if (is_shape_digit(c))
            shape += '9';
        else if (c < 0x80 && c >= 0x20 && c != 0x7F)
            shape += static_cast<char>(c);  // the space and ASCII punctuation
        else
            shape += '?';
    }
    // A name that ends in a letter has no later character to close its last word.
    end_shape_word(shape, word);
    if (shape.size() > 31 && text::char_count(shape) > 60) {
        // With the dots the shape is at most 63 characters. Long names that agree up to the cut
        // are counted as one shape.
        shape = std::string(text::take_chars(shape, 60));
        shape += "...";
    }
    return shape;
}

std::string handle_no_game_summary(const fs::path& clip_folder, ClipDateFormat date_format) {
    const auto clips = scan_clip_folders({clip_folder}, date_format);
    const fs::path folder = without_trailing_separator(clip_folder);
    std::size_t untagged = 0, root = 0, marked = 0;
    std::map<std::string, std::size_t> shapes;
    for (const auto& clip : clips) {
        if (clip.game) continue;
        const fs::path file(clip.file);
        // Tested before untagged is raised, so exactly the first 300 clips are opened, matching
        // the "first {}" figure in the text.
        if (untagged < kMarkedLooked && carries_vantle_mark(file)) ++marked;
        ++untagged;
        if (without_trailing_separator(file.parent_path()) == folder) ++root;
        ++shapes[name_shape(stem_of(file))];
    }
    if (untagged == 0) return {};
    // The map hands over the shapes in text order, and the stable sort keeps that order among
    // equal counts, so the same clips give the same text.
    std::vector<std::pair<std::string, std::size_t>> ordered(shapes.begin(), shapes.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string joined;
    for (std::size_t i = 0; i < ordered.size() && i < kShapesShown; ++i) {
        if (i > 0) joined += " | ";
        joined += fmt::format("{}x {}", ordered[i].second, ordered[i].first);
    }
    return fmt::format(
        "library: {} clips, {} without a game ({} in the clip folder, {} in a subfolder); {} of the first {} carry "
        "the Vantle mark\nname shapes: {}",
        clips.size(), untagged, root, untagged - root, marked, std::min(untagged, kMarkedLooked), joined);
}

}  // namespace vantle::games
