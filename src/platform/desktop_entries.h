// The desktop's application entries (XDG desktop entry files): which installed programs
// say they are games, and the program each one starts.
//
// Entry files, and the scripts they name, are data written by packages and by the user
// (anyone may write them): they are read, never run, and nothing in them is expanded by
// a shell. A file that is not a regular file (a pipe is never waited on, not even one
// swapped in after a look at the path), is too large or does not parse adds nothing.
// Threads: any thread; a GameProgramScanner is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"

namespace vantle::platform {

// The keys of an entry's "[Desktop Entry]" group that game detection reads, their
// values unescaped (`\s`, `\n`, `\t`, `\r`, `\\`).
struct DesktopEntry {
    std::string type;
    std::optional<std::string> name;  // "Name", not a translation of it
    std::vector<std::string> categories;
    std::optional<std::string> exec;
    std::optional<std::string> path;  // "Path": the folder Exec runs in
    bool hidden = false;
};

// None when the text has no "[Desktop Entry]" group. Localised keys (`Name[fr]`) and
// the other groups are passed over.
std::optional<DesktopEntry> parse_desktop_entry(std::string_view text);

// The words of an Exec value: split at unquoted spaces, double quotes grouping a word
// (`\"`, "\`", `\$` and `\\` inside them stand for the character), field codes
// (`%f`, `%U`, ...) dropped and `%%` kept as `%`. None when a quote is left open.
std::optional<std::vector<std::string>> exec_words(std::string_view exec);

// An installed program that a desktop entry lists in the "Game" category, or a folder of
// the game's own.
struct GameProgram {
    // The executable's file name as the running process shows it (empty for a folder).
    std::string name;
    // Its path: the program with symbolic links resolved; for a Flatpak application the
    // command's path inside its sandbox; a folder's path, links resolved.
    std::filesystem::path path;
    // A script: its process is its interpreter's, going by the script, and a script's
    // file name is anyone's (main.py, start.sh), so only its path tells it.
    bool script = false;
    // The entry's Name (empty when it has none).
    std::string display_name{};
    // A folder: every program inside it (in it or below) is the game's.
    bool folder = false;
    // For an interpreter that runs no script file of the game's own (`java -jar
    // game.jar`, `java -cp "lib/*" com.example.Main`, `python3 -m mygame`): what it runs,
    // as `ProcessInfo::runs` reads it from a process's command line (a jar by its path,
    // links resolved); `name` and `path` are then the interpreter's, which go by it.
    std::string runs{};
    bool operator==(const GameProgram&) const = default;
};

// The entry folders, in the order of precedence, each once: the user's own
// (`$XDG_DATA_HOME/applications`, by default under ~/.local/share) and the user's
// Flatpak exports, the system's Flatpak exports when `$XDG_DATA_DIRS` leaves them out,
// then "applications" under each absolute folder of `$XDG_DATA_DIRS` (by default, or
// when it names none, "/usr/local/share" and "/usr/share"), as a snap's or another
// prefix's entries are found.
std::vector<std::filesystem::path> desktop_entry_folders();

// The games' programs of the entries under `folders` (sub-folders a few levels down,
// never through a symbolic link), in folder order. An entry shadows the entries of the
// same desktop-file id in later folders, as a hidden one hides them. A bare program
// name is looked up on `search_path` (PATH's form), a relative path in the entry's Path.
// A "#!" script is a program of its own (its interpreter's process goes by it); an
// interpreter named with a script (`python3 /usr/share/game/game.py`) stands for that
// script; one that runs a module, a jar or a main class (`python3 -m mygame`, `java -jar
// game.jar` in the entry's Path) stands for what it runs. A shell script (a wrapper) stands for what its last command runs, too, as
// far as that can be read (`exec ./game.py` after `cd /usr/share/game`, `exec python3
// /opt/game/main.py`, `"$(dirname "$0")/game.x86_64"`), when it names the program or
// the interpreter's script by a path; wrappers of wrappers are followed a few levels.
// A wrapper that cannot be followed to a program stands for its own folder, when that is
// the game's own (a store's `start.sh` that sources its library, an engine's launcher
// the reader cannot follow): not a folder of `search_path`, the home folder or one above
// it, one right under the root, nor one whose name says it holds many programs or games
// ("bin", "share", "Games", "Downloads"). A program that cannot be found, and a shell or
// launcher that starts something else (`sh -c ...`, `steam ...`), are left out.
std::vector<GameProgram> game_programs(const std::vector<std::filesystem::path>& folders,
                                       std::string_view search_path);

// Bounds on one scan: the bytes of entry files and program files it reads, and its time.
struct EntryScanBounds {
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
    std::chrono::nanoseconds max_time = std::chrono::nanoseconds::max();
};

// Where a scan is: set to each path right before the scan touches it (a folder, an entry,
// a program and where its links lead, a folder of the search path (for a name looked up
// in it too), a path a script tests or resolves), read by another thread that may give up on a scan a file system holds (a
// hung network or FUSE mount answers no call, and a read cannot be cancelled).
// It also keeps what the scan found so far, which a scan given up on still tells.
class ScanPosition {
public:
    void at(const std::filesystem::path& path);
    std::optional<std::filesystem::path> where() const;
    // The programs of an entry the scan read; each once.
    void found(const std::vector<GameProgram>& programs);
    std::vector<GameProgram> found_so_far() const;

private:
    mutable std::mutex mu_;
    std::optional<std::filesystem::path> path_;
    std::vector<GameProgram> found_;
};

// What a scan tells of itself and leaves alone.
struct ScanGuard {
    ScanPosition* position = nullptr;  // none: not told
    // Paths never touched, nor anything under them (the parts of the file system a scan
    // that was given up on is still held in).
    std::vector<std::filesystem::path> avoid;
};

// `path` is `root` or lies under it, both taken as written with `.` and `..` folded
// (nothing is looked at on the file system).
bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The part of the file system to leave alone after a call on `path` did not come back:
// the mount that holds it, unless that is the root's or the mount of one of
// `own_folders` (the folders the scan walks: leaving that mount would leave them) that
// `path` does not lie in, then `path` itself. Read from the mount table, never from the
// path. (A name looked up on the search path is told as its folder: a lookup held there
// leaves that folder.)
std::filesystem::path held_path_root(const std::filesystem::path& path,
                                     const std::vector<std::filesystem::path>& own_folders = {});

// What a bounded scan found, and how much of the folders it read.
struct GameProgramScan {
    std::vector<GameProgram> programs;
    std::size_t entries = 0;    // entry files, the first of each desktop-file id
    std::size_t left_over = 0;  // of them, not read in this scan
    std::uint64_t bytes = 0;    // read in this scan
};

// `game_programs` in scans bounded by bytes and time, each going on where the one before
// stopped: an entry a scan leaves over keeps the programs found in it by the scan
// before (none when no scan has read it yet), and is read first by the next. Within a
// scan each program file is read, and each wrapper followed, once however many entries
// name it. The guard's position follows the folders, entries, programs and scripts the
// scan reads, where their links lead and the paths a script tests; what lies under its
// `avoid` paths is passed over, however the scan gets there (an entry there keeps what
// an earlier scan found in it).
class GameProgramScanner {
public:
    GameProgramScan scan(const std::vector<std::filesystem::path>& folders, std::string_view search_path,
                         const Clock& clock, const EntryScanBounds& bounds, const ScanGuard& guard = {});

private:
    std::map<std::filesystem::path, std::vector<GameProgram>> kept_;  // by entry file
    std::optional<std::filesystem::path> resume_at_;
};

}  // namespace vantle::platform
