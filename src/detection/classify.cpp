/*
 * Turns a process snapshot into game candidates, each carrying the first evidence that
 * classify_process finds. The order of its tests decides the result: the user's custom entries
 * come before the denylist, and the denylist before the remaining tests. Names and paths are
 * lower-cased before they are compared with custom and excluded entries. A candidate known only as
 * an installed app is then examined again to settle what window it must show.
 */
#include "detection/classify.h"

#include <algorithm>

#include "core/folders.h"
#include "detection/denylist.h"
#include "detection/known_games.h"
#include "util/text.h"

namespace vantle::detection {

namespace {

// Brings both sides of a path comparison to one form, so "/Games/Foo" and "\games\foo" compare
// equal.
std::string backslashed_lower(std::string_view s) {
    std::string out = text::ascii_lower(s);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

}  // namespace

std::string_view evidence_name(DetectionEvidence e) {
    switch (e) {
        case DetectionEvidence::EngineLayout: return "EngineLayout";
        case DetectionEvidence::UnrealName: return "UnrealName";
        case DetectionEvidence::RegistrySeed: return "RegistrySeed";
        case DetectionEvidence::StorePath: return "StorePath";
        case DetectionEvidence::Curated: return "Curated";
        case DetectionEvidence::Custom: return "Custom";
    }
    return "Unknown";
}

bool custom_entry_matches(std::string_view entry, std::string_view name, const std::optional<std::string>& x) {
    // An entry without any slash is a name and must match whole: "foo" does not match "foo.exe".
    if (entry.find_first_of("/\\") == std::string_view::npos)
        return entry.size() == name.size() && text::iequals_ascii(entry, name);
    std::string_view trimmed = entry;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    if (!x) return false;
    const std::string path = backslashed_lower(*x);
    // "/Applications/Foo.app/" becomes "\applications\foo.app\contents\", which is found inside
    // the path of any program in that bundle's Contents folder.
    if (!trimmed.empty() && text::ends_with_ascii_ci(trimmed, ".app"))
        return path.find(backslashed_lower(trimmed) + "\\contents\\") != std::string::npos;
    // "bin/foo" matches "/opt/game/bin/foo" by its ending.
    return path.ends_with(backslashed_lower(entry));
}

bool custom_entry_matches_process(std::string_view entry, std::string_view n, const std::optional<std::string>& x,
                                  const std::optional<Interpreter>& interpreter) {
    if (custom_entry_matches(entry, n, x)) return true;
    if (!interpreter) return false;
    // Stays empty when the interpreter's executable is unknown; bare-name entries can still match,
    // path entries cannot.
    std::optional<std::string> exe;
    if (interpreter->exe) exe = lowercase_lossy(interpreter->exe->native());
    if (custom_entry_matches(entry, lowercase_lossy(interpreter->name), exe)) return true;
    // The program as the command line started it: "python3", or "/usr/bin/python3".
    const std::string command = lowercase_lossy(interpreter->command);
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so "python3" stays whole;
    // "/usr/bin/python3" gives "python3".
    const std::string command_name = command.substr(command.rfind('/') + 1);
    // Only an absolute command serves as a path; a plain "python3" does not say which folder it
    // was found in.
    const std::optional<std::string> command_path =
        command.starts_with('/') ? std::optional<std::string>(command) : std::nullopt;
    return custom_entry_matches(entry, command_name, command_path);
}

bool process_is_excluded(const StringList& excluded, std::string_view n, const std::optional<Interpreter>& interpreter) {
    if (std::find(excluded.begin(), excluded.end(), n) != excluded.end()) return true;
    auto listed = [&](std::string_view name) {
        // An interpreter field that is empty must not match an empty entry in the list.
        return !name.empty() && std::find(excluded.begin(), excluded.end(), name) != excluded.end();
    };
    if (!interpreter) return false;
    const std::string command = lowercase_lossy(interpreter->command);
    return listed(lowercase_lossy(interpreter->name)) ||
           (interpreter->exe && listed(lowercase_lossy(interpreter->exe->native()))) || listed(command) ||
           listed(std::string_view(command).substr(command.rfind('/') + 1));
}

std::optional<DetectionEvidence> classify_process(std::string_view n, const std::optional<std::filesystem::path>& exe,
                                                  const std::vector<std::string>& args,
                                                  const InstalledExeSet& installed,
                                                  const CustomGameList& custom_games,
                                                  const std::optional<Interpreter>& interpreter,
                                                  std::string_view runs) {
    std::optional<std::string> x;
    if (exe) x = lowercase_lossy(exe->native());
    // Custom entries are tried first, so a user can name a program that the denylist would
    // otherwise drop.
    for (const auto& game : custom_games)
        for (const auto& entry : game.executables)
            if (custom_entry_matches_process(entry, n, x, interpreter)) return DetectionEvidence::Custom;
    if (is_denylisted_exe(n)) return std::nullopt;
    // Proton and the Steam runtime lie in the Steam library, but only start games.
    if (exe && is_compatibility_tool_program(n, *exe)) return std::nullopt;
    if (curated_exe_set_contains(n)) return DetectionEvidence::Curated;
    if (is_minecraft_java(n, exe, args)) return DetectionEvidence::Curated;
    if (catalog_game_name(n)) return DetectionEvidence::Curated;
    // A program under the Windows folder skips only the store test; the tests below still apply to
    // it.
    if (exe && !is_under_windows_dir(*exe)) {
        auto folder = store_game_folder(*exe);
        // A store folder that does not count as evidence is no rejection either: the later tests
        // go on.
        if (folder && folder->counts_as_evidence) return DetectionEvidence::StorePath;
    }
    // Tested before the Unreal name and engine layout, so a process that meets all three is
    // reported with the strongest of them.
    if (installed_set_holds(installed, n, exe, runs)) return DetectionEvidence::RegistrySeed;
    if (is_unreal_shipping_name(n)) return DetectionEvidence::UnrealName;
    if (detect_engine_layout(exe)) return DetectionEvidence::EngineLayout;
    return std::nullopt;
}

std::vector<Candidate> classify_running_processes(const platform::ProcessTable& table, const ProcessSnapshot& snapshot,
                                                  const InstalledExeSet& installed,
                                                  const CustomGameList& custom_games, const StringList& excluded) {
    const bool custom_only = test_recorder_root().has_value();
    std::vector<Candidate> out;
    for (const auto& p : snapshot) {
        const std::string n = lowercase_lossy(p.name);
        if (process_is_excluded(excluded, n, p.interpreter)) continue;
        const auto args = java_command_args(table, static_cast<std::uint32_t>(p.pid), p.start_time, n, p.exe);
        const auto v = classify_process(n, p.exe, args, installed, custom_games, p.interpreter, p.runs);
        if (!v) continue;
        if (custom_only && *v != DetectionEvidence::Custom) continue;
        Candidate c{*v, static_cast<std::uint32_t>(p.pid)};
        if (*v == DetectionEvidence::RegistrySeed) {
            // Known by what its interpreter runs, or only by the folder it lies in (with
            // no evidence of its own either, such as an engine's files beside it).
            const auto match = installed_set_match(installed, n, p.exe);
            // This match was made without the text in runs, so None means that only what the
            // interpreter runs led to the installed app.
            if (match == InstalledMatch::None) c.needs = WindowNeed::Any;
            // Classifying again with an empty installed set shows whether the process has an
            // Unreal name or engine layout of its own. The stronger tests have already failed for
            // it, so only those two can answer now; if either does, no window is demanded.
            if (match == InstalledMatch::Folder && !classify_process(n, p.exe, args, {}, custom_games, p.interpreter))
                c.needs = WindowNeed::Sizable;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace vantle::detection
