/*
 * Answers questions about a process from its snapshot entry, its path, its command line and the
 * files beside it. Names are compared with lower-case literals, so callers pass them through the
 * lower-casing helper first. Java arguments and engine layouts are remembered: the lookup takes a
 * lock, the slow read runs without it, and the insert locks again. Two threads may therefore do
 * the same read at once, and the later result is the one kept.
 */
#include "detection/process_facts.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "core/log.h"
#include "util/text.h"

namespace vantle::detection {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kJavaArgsLimit = 256;
constexpr std::size_t kEngineLimit = 512;

std::mutex g_java_mu;
// The start time is part of the key because the system reuses pids: a new process with an old pid
// must not get the old one's arguments.
std::map<std::pair<std::uint32_t, std::uint64_t>, std::vector<std::string>> g_java_args;

std::mutex g_engine_mu;
// Paths compare component by component.
std::map<fs::path, std::optional<GameEngine>> g_engines;

bool is_java_name(std::string_view n) { return n == "java.exe" || n == "javaw.exe"; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The folders must follow one another in the path and are written in lower case; `counts` is
// handed on as `counts_as_evidence`.
struct StorePattern {
    std::vector<std::string_view> folders;
    bool counts;
};

// The table's order matters: when a path fits several patterns, the earliest one names the folder,
// even if a later one matches nearer the start of the path.
const std::array<StorePattern, 9>& store_patterns() {
    static const std::array<StorePattern, 9> table{{
        {{"steamapps", "common"}, true},
        {{"epic games"}, false},
        {{"gog games"}, true},
        {{"gog galaxy", "games"}, true},
        {{"origin games"}, true},
        {{"ea games"}, true},
        {{"riot games"}, false},
        {{"ubisoft", "ubisoft game launcher", "games"}, true},
        {{"battle.net"}, false},
    }};
    return table;
}

// The error-code overload makes a missing or unreadable path a plain no instead of an exception.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The layouts are tried in turn and the first that fits wins. For "/g/Foo/Foo.exe" the Unity test
// looks for the folder "/g/Foo/Foo_Data", and the Godot test for "/g/Foo/Foo.pck".
std::optional<GameEngine> engine_beside(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    const fs::path stem = exe.stem();
    // With an empty folder the tests below would look in the current working directory.
    if (dir.empty() || stem.empty()) return std::nullopt;
    const fs::path data = dir / (stem.native() + "_Data");
    // The data folder alone is not enough; one of the two Unity files must be there as well.
    if (is_dir(data) && (is_file(dir / "UnityPlayer.dll") || is_file(data / "globalgamemanagers")))
        return GameEngine::Unity;
    if (is_file((dir / stem).replace_extension("pck"))) return GameEngine::Godot;
    if (is_file(dir / "data.win")) return GameEngine::GameMaker;
    if (is_dir(dir / "renpy") && is_dir(dir / "game")) return GameEngine::RenPy;
    if (is_file(dir / "www" / "js" / "rpg_core.js") || is_file(dir / "js" / "rpg_core.js"))
        return GameEngine::RpgMaker;
    if (is_file(dir / "bin" / "engine.dll")) return GameEngine::Source;
    return std::nullopt;
}

}  // namespace

ProcessSnapshot snapshot_of(const std::map<std::uint32_t, platform::ProcessInfo>& by_pid) {
    ProcessSnapshot out;
    out.reserve(by_pid.size());
    for (const auto& [pid, p] : by_pid) out.push_back(p);
    return out;
}

ProcessSnapshot take_process_snapshot(const platform::Platform& p) {
    if (!p.processes) return {};
    return p.processes->snapshot();
}

// The pointer leads into the snapshot, so it is good only while that vector lives and is not
// changed.
const platform::ProcessInfo* find_process(const ProcessSnapshot& snapshot, std::uint32_t pid) {
    for (const auto& p : snapshot)
        if (static_cast<std::uint32_t>(p.pid) == pid) return &p;
    return nullptr;
}

// An empty `runs` matches any other, so the relation does not carry over: "a.jar" matches empty
// and empty matches "b.jar", yet "a.jar" does not match "b.jar".
bool same_program(const platform::ProcessInfo& a, const platform::ProcessInfo& b) {
    // A process whose command line says nothing of what it runs (code given on it, a
    // helper the program started so) is taken for the program's own.
    return a.name == b.name && a.exe == b.exe && (a.runs == b.runs || a.runs.empty() || b.runs.empty());
}

// First climbs to the topmost process of the program, then collects its copies below. If 10 and 12
// run one program and 11, between them, runs another, asking for 10 gives 10 and 12, but asking
// for 12 gives only 12, because the climb stops at 11.
std::set<std::uint32_t> own_program_pids(const ProcessSnapshot& snapshot, std::uint32_t pid) {
    // Put in at the start, so `pid` is in the result even when it does not match the topmost
    // process directly.
    std::set<std::uint32_t> out{pid};
    std::map<std::uint32_t, const platform::ProcessInfo*> by_pid;
    for (const auto& p : snapshot) by_pid[static_cast<std::uint32_t>(p.pid)] = &p;
    auto parent_of = [&](const platform::ProcessInfo& p) -> const platform::ProcessInfo* {
        // A parent of zero or less, or a process that is its own parent, ends the chain.
        if (p.parent <= 0 || p.parent == p.pid) return nullptr;
        auto it = by_pid.find(static_cast<std::uint32_t>(p.parent));
        return it == by_pid.end() ? nullptr : it->second;
    };
    auto it = by_pid.find(pid);
    if (it == by_pid.end()) return out;
    const platform::ProcessInfo* top = it->second;
    // A parent chain is never longer than the snapshot (a reused pid cannot make a loop
    // last).
    for (std::size_t steps = 0; steps < snapshot.size(); ++steps) {
        const auto* up = parent_of(*top);
        if (up == nullptr || !same_program(*up, *top)) break;
        top = up;
    }
    for (const auto& p : snapshot) {
        if (!same_program(p, *top)) continue;
        const platform::ProcessInfo* at = &p;
        // This walk passes through processes of other programs, unlike the climb above, so a
        // helper started through a shell is still found. The step limit ends it if reused pids
        // form a loop.
        for (std::size_t steps = 0; at != nullptr && steps <= snapshot.size(); ++steps, at = parent_of(*at))
            if (at == top) {
                out.insert(static_cast<std::uint32_t>(p.pid));
                break;
            }
    }
    return out;
}

std::string lowercase_lossy(std::string_view bytes) { return text::ascii_lower(text::lossy_utf8(bytes)); }

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

bool is_system_path(const fs::path& exe) {
    const std::string t = path_text(exe);
    // The closing slash in each prefix keeps "/binary/x" from passing for "/bin/".
    for (std::string_view prefix :
         {"/System/", "/bin/", "/sbin/", "/usr/sbin/", "/Library/Apple/", "/private/", "/Library/Developer/"})
        if (t.starts_with(prefix)) return true;
    // "/usr/lib", "/usr/lib64", "/usr/libexec", ... and, without a merged /usr, "/lib*".
    for (std::string_view libs : {"/usr/lib", "/lib"})
        if (t.starts_with(libs) && t.find('/', libs.size()) != std::string::npos) return true;
    return false;
}

// "C:\Windows\" gives "c:\windows\". The one backslash put back at the end keeps
// "c:\windowsapps\x.exe" from matching the prefix.
std::optional<std::string> windows_dir_prefix_from(const char* system_root) {
    if (system_root == nullptr) return std::nullopt;
    std::string_view v(system_root);
    if (!text::is_valid_utf8(v)) return std::nullopt;
    while (!v.empty() && (v.back() == '/' || v.back() == '\\')) v.remove_suffix(1);
    return text::ascii_lower(v) + "\\";
}

const std::optional<std::string>& windows_dir_prefix() {
    static const std::optional<std::string> prefix = windows_dir_prefix_from(std::getenv("SystemRoot"));
    return prefix;
}

bool is_under_windows_dir(const fs::path& exe) {
    const auto& prefix = windows_dir_prefix();
    if (!prefix) return false;
    return lowercase_lossy(exe.native()).compare(0, prefix->size(), *prefix) == 0;
}

// The path is tried before the arguments, so an empty argument list asks whether the path alone
// tells. Options must equal a whole argument, while class names may stand anywhere inside one, as
// in a longer class path.
bool is_minecraft_java(std::string_view n, const std::optional<fs::path>& exe, const std::vector<std::string>& args) {
    if (!is_java_name(n)) return false;
    if (exe) {
        const std::string p = lowercase_lossy(exe->native());
        if (contains(p, "minecraft") || contains(p, "microsoft.4297127d64ec6")) return true;
    }
    for (const auto& a : args) {
        const std::string arg = lowercase_lossy(a);
        if (arg == "--accesstoken" || arg == "--assetindex" || arg == "--assetsdir") return true;
        for (std::string_view marker :
             {"net.minecraft.client.main.main", "net.fabricmc.loader.impl.launch.knot.knotclient",
              "org.quiltmc.loader.impl.launch.knot.knotclient", "com.moonsworth.lunar",
              "org.prismlauncher.entrypoint", "org.multimc.entrypoint"})
            if (contains(arg, marker)) return true;
    }
    return false;
}

std::vector<std::string> java_command_args(const platform::ProcessTable& table, std::uint32_t pid,
                                           std::uint64_t start_time, std::string_view n,
                                           const std::optional<fs::path>& exe) {
    if (!is_java_name(n)) return {};
    // The path already settles it, so the command line is not read; the later check with empty
    // arguments says yes again.
    if (is_minecraft_java(n, exe, {})) return {};
    const auto key = std::make_pair(pid, start_time);
    {
        std::lock_guard lk(g_java_mu);
        if (auto it = g_java_args.find(key); it != g_java_args.end()) return it->second;
    }
    // When the arguments cannot be read the list stays empty, and that is remembered too, so this
    // process is not asked again while its entry lasts.
    std::vector<std::string> args;
    if (auto raw = table.arguments(static_cast<pid_t>(pid)))
        for (const auto& a : *raw) args.push_back(text::lossy_utf8(a));
    std::lock_guard lk(g_java_mu);
    // Tested before the insert, so the map never holds more than 256 entries.
    if (g_java_args.size() >= kJavaArgsLimit) g_java_args.clear();
    g_java_args[key] = args;
    return args;
}

std::vector<std::string> inspect_process_app(const platform::ProcessTable& table, const platform::ProcessInfo& p) {
    // The snapshot holds the name as reported, so it is lower-cased here for the "java.exe"
    // comparison.
    return java_command_args(table, static_cast<std::uint32_t>(p.pid), p.start_time, lowercase_lossy(p.name), p.exe);
}

bool is_unreal_shipping_name(std::string_view n) {
    return n.ends_with("-win64-shipping.exe") || n.ends_with("-win32-shipping.exe") ||
           n.ends_with("-wingdk-shipping.exe");
}

// "/d/steamapps/common/Foo/foo.exe" has five parts. The two-folder pattern matches at index 1, so
// the name is part 1 + 2 = 3, "Foo".
std::optional<StoreFolder> store_game_folder(const fs::path& exe) {
    std::vector<std::string> parts;
    for (const auto& c : exe.relative_path()) {
        const auto& s = c.native();
        // Dropped so that neighbouring entries are real folders: "steamapps/./common" still
        // matches.
        if (s.empty() || s == "." || s == "..") continue;
        parts.push_back(s);
    }
    const std::size_t n = parts.size();
    for (const auto& pattern : store_patterns()) {
        const std::size_t k = pattern.folders.size();
        for (std::size_t e = 0; e + k < n; ++e) {
            bool match = true;
            for (std::size_t i = 0; i < k && match; ++i)
                match = text::is_valid_utf8(parts[e + i]) && text::iequals_ascii(parts[e + i], pattern.folders[i]);
            if (!match) continue;
            const std::string folder(text::trim(text::lossy_utf8(parts[e + k])));
            // An unusable name does not end the search; later positions and patterns are still
            // tried.
            if (folder.empty() || folder.size() > 120) continue;
            return StoreFolder{folder, pattern.counts};
        }
    }
    return std::nullopt;
}

bool is_compatibility_tool_program(std::string_view comparable_name, const fs::path& exe) {
    // A Wine process goes by the Windows program it runs: that is the game.
    if (lowercase_lossy(exe.filename().native()) != comparable_name) return false;
    std::vector<std::string> parts;
    for (const auto& c : exe.parent_path().relative_path()) parts.push_back(text::ascii_lower(c.native()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == "compatibilitytools.d") return true;
        // The bound leaves room for the tool's folder after "common"; the executable's own file
        // name is not among the parts.
        if (i + 2 < parts.size() && parts[i] == "steamapps" && parts[i + 1] == "common") {
            const std::string& tool = parts[i + 2];
            // A space must follow "proton", so a game in a folder called "Protonfall" is not taken
            // for the tool.
            if (tool == "proton" || tool.starts_with("proton ") || tool.starts_with("steamlinuxruntime") ||
                tool == "steamworks common redistributables")
                return true;
        }
    }
    return false;
}

std::string_view game_engine_name(GameEngine engine) {
    switch (engine) {
        case GameEngine::Unity: return "Unity";
        case GameEngine::Godot: return "Godot";
        case GameEngine::GameMaker: return "GameMaker";
        case GameEngine::RenPy: return "RenPy";
        case GameEngine::RpgMaker: return "RpgMaker";
        case GameEngine::Source: return "Source";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new engine lacks a case.
    return "Unknown";
}

std::optional<GameEngine> detect_engine_layout(const std::optional<fs::path>& exe) {
    // These answers need no disk access, so they take no place in the cache.
    if (!exe || is_under_windows_dir(*exe)) return std::nullopt;
    {
        std::lock_guard lk(g_engine_mu);
        if (auto it = g_engines.find(*exe); it != g_engines.end()) return it->second;
    }
    // The disk is read with no lock held, so a slow drive does not block lookups of other paths.
    const auto engine = engine_beside(*exe);
    {
        std::lock_guard lk(g_engine_mu);
        if (g_engines.size() >= kEngineLimit) g_engines.clear();
        g_engines[*exe] = engine;
    }
    // Runs only after a cache miss, so a find is logged again once the cache has been emptied.
    if (engine) write_log_line(fmt::format("detector: {} layout at {}", game_engine_name(*engine), path_text(*exe)));
    return engine;
}

namespace process_facts_testing {

// The first lock is released before the second is taken, so the two are never held together and
// need no fixed order.
void clear_caches() {
    {
        std::lock_guard lk(g_java_mu);
        g_java_args.clear();
    }
    std::lock_guard lk(g_engine_mu);
    g_engines.clear();
}

std::size_t java_args_cache_size() {
    std::lock_guard lk(g_java_mu);
    return g_java_args.size();
}

}  // namespace process_facts_testing

}  // namespace vantle::detection
