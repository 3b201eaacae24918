// The desktop's application entries (XDG desktop entry files): which installed programs
// say they are games, and the program each one starts.
//
// Entry files are data written by packages and by the user: they are read, never run,
// and nothing in them is expanded by a shell. A file that is not a regular file, is
// too large or does not parse adds nothing.
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// An installed program that a desktop entry lists in the "Game" category.
struct GameProgram {
    // The executable's file name as the running process shows it.
    std::string name;
    // Its path: the program with symbolic links resolved; for a Flatpak application the
    // command's path inside its sandbox.
    std::filesystem::path path;
    // A script: its process is its interpreter's, going by the script, and a script's
    // file name is anyone's (main.py, start.sh), so only its path tells it.
    bool script = false;
    // The entry's Name (empty when it has none).
    std::string display_name{};
    bool operator==(const GameProgram&) const = default;
};

// The entry folders, in the order of precedence: the user's own
// (`$XDG_DATA_HOME/applications`), the user's and the system's Flatpak exports, then
// "/usr/local/share/applications" and "/usr/share/applications".
std::vector<std::filesystem::path> desktop_entry_folders();

// The games' programs of the entries under `folders` (sub-folders a few levels down,
// never through a symbolic link), in folder order. An entry shadows the entries of the
// same desktop-file id in later folders, as a hidden one hides them. A bare program
// name is looked up on `search_path` (PATH's form), a relative path in the entry's Path.
// A "#!" script is a program of its own (its interpreter's process goes by it); an
// interpreter named with a script (`python3 /usr/share/game/game.py`) stands for that
// script. A shell script (a wrapper) stands for what its last command runs, too, as
// far as that can be read (`exec ./game.py` after `cd /usr/share/game`, `exec python3
// /opt/game/main.py`, `"$(dirname "$0")/game.x86_64"`), when it names the program or
// the interpreter's script by a path; wrappers of wrappers are followed a few levels.
// A program that cannot be found, and a shell or launcher that starts something else
// (`sh -c ...`, `steam ...`), are left out.
std::vector<GameProgram> game_programs(const std::vector<std::filesystem::path>& folders,
                                       std::string_view search_path);

}  // namespace vantle::platform
