// The small factual questions game detection asks about one running process: its name
// in comparable form, where its executable lies (system folders, game store
// libraries), whether it is a Minecraft Java process, whether its name is an Unreal
// Engine shipping build, and which game engine's files lie beside it.
//
// Each question is a plain function; nothing here decides whether something is a
// game. The costly ones keep a process-wide cache behind their own mutex, held only
// for the lookup or the insert; a cache that reaches its limit is emptied whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace vantle::detection {

// A process-table snapshot, in the table's own order.
using ProcessSnapshot = std::vector<platform::ProcessInfo>;

// A snapshot from a table kept by pid (in pid order).
ProcessSnapshot snapshot_of(const std::map<std::uint32_t, platform::ProcessInfo>& by_pid);
// Every process of the machine now.
ProcessSnapshot take_process_snapshot(const platform::Platform& p);
// The snapshot's entry of a pid, or null.
const platform::ProcessInfo* find_process(const ProcessSnapshot& snapshot, std::uint32_t pid);

// Whether two processes run one program: the same executable going by the same name
// (a process named by its script: the same script; one of Wine: the same Windows
// program), running the same thing (an interpreter with no script: the same jar, main
// class or module, where both command lines say), as a program's own helpers and forks
// do.
bool same_program(const platform::ProcessInfo& a, const platform::ProcessInfo& b);
// The processes of `pid`'s program in the tree of the topmost process of that program
// above it (up its parents while they run the same program): `pid` itself, that
// process, and its other helpers and copies below it, wherever they are in that tree.
// Only `pid` when the snapshot does not hold it.
std::set<std::uint32_t> own_program_pids(const ProcessSnapshot& snapshot, std::uint32_t pid);

// The comparable form of a name or path: lossy UTF-8 text with ASCII letters
// lower-cased, everything else unchanged.
std::string lowercase_lossy(std::string_view bytes);
// A path as lossy text.
std::string path_text(const std::filesystem::path& path);

// The executable lies in a system folder (case-sensitive): the Mac's "/System/",
// "/Library/Apple/", "/private/", "/Library/Developer/", and Linux's programs and
// helpers of the system, "/usr/lib*/" ("/usr/libexec/" among them), "/usr/sbin/",
// "/bin/", "/sbin/" and "/lib*/". The programs a user runs ("/usr/bin/", "/usr/games/",
// "/usr/local/", "/opt/") are not.
bool is_system_path(const std::filesystem::path& exe);

// `SystemRoot` without trailing slashes or backslashes, ASCII lower-cased, with one
// backslash appended; none when unset or not UTF-8. Read once per process.
const std::optional<std::string>& windows_dir_prefix();
std::optional<std::string> windows_dir_prefix_from(const char* system_root);
bool is_under_windows_dir(const std::filesystem::path& exe);

// The command-line arguments of a Java process that may be a Minecraft client: empty
// unless the name is "java.exe" or "javaw.exe" and the path alone does not already
// tell. Cached by (pid, start time).
std::vector<std::string> java_command_args(const platform::ProcessTable& table, std::uint32_t pid,
                                           std::uint64_t start_time, std::string_view comparable_name,
                                           const std::optional<std::filesystem::path>& exe);
// `java_command_args` of one snapshot entry.
std::vector<std::string> inspect_process_app(const platform::ProcessTable& table,
                                             const platform::ProcessInfo& process);
bool is_minecraft_java(std::string_view comparable_name, const std::optional<std::filesystem::path>& exe,
                       const std::vector<std::string>& args);

// "-win64-shipping.exe", "-win32-shipping.exe" or "-wingdk-shipping.exe" at the end.
bool is_unreal_shipping_name(std::string_view comparable_name);

// The game folder right after a store library's folders in the path ("steamapps/common/
// <game>", "epic games/<game>", ...), and whether that store's layout counts as evidence.
struct StoreFolder {
    std::string name;
    bool counts_as_evidence = false;
    bool operator==(const StoreFolder&) const = default;
};
std::optional<StoreFolder> store_game_folder(const std::filesystem::path& exe);

// The process goes by its own program (its script, or its executable's file name; not
// a Windows program Wine runs) and that program belongs to a compatibility tool or to
// the Steam runtime: a Proton folder ("Proton 8.0", "Proton - Experimental"), a Steam
// Linux Runtime folder ("SteamLinuxRuntime_sniper") or "Steamworks Common
// Redistributables" right under "steamapps/common", or a "compatibilitytools.d" folder.
// Such a program only starts games.
bool is_compatibility_tool_program(std::string_view comparable_name, const std::filesystem::path& exe);

enum class GameEngine : std::uint8_t { Unity = 0, Godot = 1, GameMaker = 2, RenPy = 3, RpgMaker = 4, Source = 5 };
std::string_view game_engine_name(GameEngine engine);
// The engine whose files lie beside the executable; cached by path (an absent engine
// too). A new find is written to the program log.
std::optional<GameEngine> detect_engine_layout(const std::optional<std::filesystem::path>& exe);

namespace process_facts_testing {
void clear_caches();
std::size_t java_args_cache_size();
}  // namespace process_facts_testing

}  // namespace vantle::detection
