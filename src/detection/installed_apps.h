// Installed apps that declare themselves games: Mac app bundles whose Info.plist says
// so, and the programs of the desktop entries in the "Game" category; their
// executables' names are evidence that a process is a game.
//
// The list is kept in one process-wide slot behind its own mutex, never held during a
// scan. Scans run on a thread of their own, one at a time, at most once a minute: the
// files they read are anyone's and may be slow (a hung network mount) or many, so a
// caller never waits for one but takes the last list. Until the first scan ends, its
// callers wait for it, and no longer than a few seconds from its start (the start-up
// looks for a game already running with it). A scan reads entries within a bound of
// bytes and time; the rest waits for the next scan (a log line says so). A scan still
// running 20 s after its start is held by a file system that does not answer (a hung
// mount: its read cannot be cancelled): the next caller gives up on it, what it had read
// joins the list, and the scans after it leave alone the mount it is held in (the path,
// on the root's file system; the folder, for a name looked up on the search path) until
// it comes back; a few such scans at most are left held.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/clock.h"

namespace vantle::detection {

struct InstalledGameApp {
    // "CFBundleExecutable", or the entry's program file name; ASCII lower-cased (empty
    // for a folder).
    std::string executable;
    // <bundle>/Contents/MacOS/<CFBundleExecutable as written>, or the entry's program (or
    // folder).
    std::string path;
    // A script, known by its path alone (its file name, main.py or start.sh, is anyone's).
    bool script = false;
    // The entry's Name (bundles are named from their Info.plist instead); may be empty.
    std::string display_name{};
    // A folder of the game's own: every program inside it is the game (the folder of a
    // launch script that could not be followed).
    bool folder = false;
    // What an interpreter runs when that is the game (`platform::GameProgram::runs`):
    // then `executable` and `path` are the interpreter's, and the game is known by this
    // alone (every other program the interpreter runs goes by the same name).
    std::string runs{};
    bool operator==(const InstalledGameApp&) const = default;
};

// The app folders: "/Applications", "/System/Applications", <home>/Applications.
std::vector<std::filesystem::path> app_folders();

// Where a scan looks: app bundles in `app_folders`, then desktop entries in
// `entry_folders` (their bare program names looked up on `search_path`).
struct InstalledAppSources {
    std::vector<std::filesystem::path> app_folders;
    std::vector<std::filesystem::path> entry_folders;
    std::string search_path;
};
// This machine's: `app_folders()`, the desktop's entry folders and PATH.
InstalledAppSources installed_app_sources();

// The cached list. A scan starts when 60 s or more went by since the last one ended (or
// the clock went back, or none ran yet) and none is running; its list is the next
// callers'.
std::vector<InstalledGameApp> installed_apps_cached();
std::vector<InstalledGameApp> installed_apps_cached(const InstalledAppSources& sources,
                                                    std::shared_ptr<const platform::Clock> clock);
// App bundles only.
std::vector<InstalledGameApp> installed_apps_cached(const std::vector<std::filesystem::path>& folders,
                                                    std::shared_ptr<const platform::Clock> clock);

// Appends the "<name>.app" entries of `folder` (extension in any case), and, when
// `descend`, those of its sub-folders one level down; never looks inside an app.
void collect_app_bundles(const std::filesystem::path& folder, bool descend,
                         std::vector<std::filesystem::path>& out);

// The index as the capture service hands it out: [{"display_name","executable","folder",
// "path","runs","script"}], the display name and "runs" left out when empty, "folder"
// and "script" when false.
json::Json installed_apps_json(const std::vector<InstalledGameApp>& apps);

// Lower-cased executable names of the installed game apps, the lower-cased paths of
// those that are scripts (which a name never matches: names hold no "/"), those of
// the games' own folders with a "/" after them (which no program's path is), and what
// the interpreters of games run, as written, after "//runs " (which starts no name and
// no program's path).
using InstalledExeSet = std::set<std::string, std::less<>>;
// The executable names (a script's path) of an index of `installed_apps_json`'s form;
// an entry of another form adds nothing, and anything but a list is empty.
InstalledExeSet installed_exe_set(const json::Json& index);
// Whether the set holds the process: by its comparable name, by its executable's path
// for an installed script, by a game's folder its executable lies in, or by what it
// runs (`platform::ProcessInfo::runs`, for an interpreter's process).
bool installed_set_holds(const InstalledExeSet& installed, std::string_view comparable_name,
                         const std::optional<std::filesystem::path>& exe, std::string_view runs = {});
// How the set holds a process (`installed_set_holds`): by what its own program is (its
// name, its script's path, what its interpreter runs), only by a game's folder it lies
// in, or not at all.
enum class InstalledMatch : std::uint8_t { None = 0, Program = 1, Folder = 2 };
InstalledMatch installed_set_match(const InstalledExeSet& installed, std::string_view comparable_name,
                                   const std::optional<std::filesystem::path>& exe, std::string_view runs = {});

// The display name of the installed app whose program is `exe` (the first such record
// with one, from the cached list), else of the game whose folder holds it (the deepest
// such folder), or none. For an interpreter's process that runs no script file, `runs`
// (`platform::ProcessInfo::runs`) names the game: the record of what it runs, or none.
std::optional<std::string> installed_app_display_name(const std::filesystem::path& exe, std::string_view runs = {});

namespace installed_apps_testing {
// Waits for a running scan, then forgets the list (and where the entries' scan stopped).
void clear_cache();
std::size_t scan_count();
// While held, a scan that starts waits before it reads anything.
void hold_scans(bool held);
// Waits until no scan runs.
void wait_idle();
// The scans given up on that are still held.
std::size_t held_scans();
// Where the running scan is, when one runs and has told.
std::optional<std::filesystem::path> scan_position();
// How long callers wait for the first scan; a negative wait restores the daemon's.
void set_first_scan_wait(std::chrono::milliseconds wait);
}  // namespace installed_apps_testing

}  // namespace vantle::detection
