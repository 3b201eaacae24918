// Programs that run a script (Python, Perl, Ruby, Lua, Tcl/Tk and the shells): a game
// written in a scripting language runs as its interpreter, with the game's script on the
// command line. Game detection names such a process by its script, as it names an
// ordinary program by its executable.
// Threads: any thread; pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::platform {

// True when `program` (an executable's file name) is a script interpreter: python,
// pypy, perl, ruby, lua, luajit, tclsh, wish (each also with a version after it, such
// as python3.11 or luajit-2.1), and the shells sh, bash, dash, zsh, ksh and mksh.
bool is_script_interpreter(std::string_view program);

// The index in `args` (the command line, the interpreter's own name first) of the script
// the interpreter runs: the first word after its options, the words some options take
// included. None when `interpreter` is no script interpreter, or when the command line
// runs no script file: code given on it (`-c`, `-e`), a module (`python -m`), standard
// input (`-`, `sh -s`) or nothing at all.
std::optional<std::size_t> script_argument(std::string_view interpreter, const std::vector<std::string>& args);

// What the command line `args` of `program` (an executable's file name) runs when that
// is no script file but one program of many the same interpreter runs: a Python module
// (`python3 -m game` gives "-m game"), a Java program's jar (`java -jar launcher.jar`
// gives "-jar launcher.jar", `jar` naming the word), its module (`--module m/x.Main`) or
// its main class (`java -cp lib/game.jar game.Main` gives "game.Main"). None for any
// other program or command line (code given on it, an argument file).
struct RunTarget {
    std::string text;
    std::optional<std::size_t> jar;  // the index in `args` of the jar's path
    bool operator==(const RunTarget&) const = default;
};
std::optional<RunTarget> run_target(std::string_view program, const std::vector<std::string>& args);

}  // namespace vantle::platform
