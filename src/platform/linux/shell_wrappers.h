// Shell scripts that start a game (a package's wrapper in /usr/games, a Godot or itch.io
// `start.sh`, a Ren'Py game's `<name>.sh`): what the script's last command runs, read from
// its text without running anything, so that the installed-games index knows the program
// or script the game's process will go by.
// Threads: any thread. The reader runs nothing; it looks at the file system only where the
// script tests a path (`[ -d "$LIB" ]`) or resolves one (`realpath`), and asks first.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantle::platform {

// True when `program` (an executable's file name) is a shell: sh, bash, dash, zsh, ksh,
// mksh or ash, alone or with a version after it.
bool is_shell(std::string_view program);

// The interpreter a "#!" line names ("#!/bin/sh -e" gives "sh", "#!/usr/bin/env bash"
// gives "bash"); none when `head` does not start with "#!".
std::optional<std::string> shebang_interpreter(std::string_view head);

// The last command of a shell script that runs a program.
struct ShellCommand {
    // Its words, the program first: `exec` and its options, the variables set for the
    // command alone, redirections and the script's own arguments ("$@", "$*") left out;
    // `$0` and plain variables set earlier in the script put in. An argument that cannot
    // be read is empty.
    std::vector<std::string> words;
    // The folder the script went to (`cd`) before it, when that can be told.
    std::optional<std::filesystem::path> folder;
    bool operator==(const ShellCommand&) const = default;
};

// Asked with each path right before the reader looks at it (a test of a path, a
// `realpath`), so a caller can tell where a look that never comes back was held; false
// leaves it alone, and what the look would have told is unknown.
using PathLook = std::function<bool(const std::filesystem::path&)>;

// The command the script `text` at `script` (its path, links resolved) ends with: the
// command after which nothing else runs (one it execs), else its last command that runs
// a program, when that is a command the script runs for sure in its usual run (not in a
// pipeline, not after `||`, not in a branch or loop whose run cannot be told) whose
// program can be read. The script is followed as it would run: a test of strings or
// paths (`[ -z "$X" ]`, `test -d "$LIB"`) picks a branch of `if` and `&&`, a `case` on a
// word that can be told (`$(uname -s)-$(uname -m)` names this machine) picks its
// pattern, a `for` loop over words that can be told runs round by round (`break`
// included), a function defined in the script runs where it is called, and a variable
// the script never sets is taken as unset: tested, it is empty; unquoted, it is no word
// (an unset or unknown one before a program's path, `exec $DEBUGGER "$LIB/game"`, stands
// for nothing). Words may use `$0` and `${0%/*}` (and other cuts of a pattern),
// `$(dirname …)`, `$(basename … [suffix])`, `$(realpath "$0")`, `$(readlink -f "$0")`,
// `$(cd … && pwd)`, `$PWD` and the variables in `known` (HOME, say) or set earlier from
// such words. None when the script ends otherwise (it exits with a failure, it execs what
// cannot be told), when something else may come after (a file it sources), or when it
// is no script a shell would run. Each path it would look at is put to `may_look` first.
std::optional<ShellCommand> last_shell_command(std::string_view text, const std::filesystem::path& script,
                                               const std::map<std::string, std::string>& known = {},
                                               const PathLook& may_look = {});

}  // namespace vantle::platform
