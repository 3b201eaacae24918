// Shell scripts that start a game (a package's wrapper in /usr/games, a Godot or itch.io
// `start.sh`): what the script's last command runs, read from its text without running
// anything, so that the installed-games index knows the program or script the game's
// process will go by.
// Threads: any thread; pure functions.
#pragma once

#include <filesystem>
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

// The command the script `text` at `script` (its path, links resolved) ends with: the
// command after which nothing else runs (one it execs), else its last command that runs
// a program, when that is a plain command of the script's own (not inside `if`, a loop,
// a function or a pipeline, not after `||`) whose program can be read. Words may use
// `$0` and `${0%/*}`, `$(dirname "$0")`, `$(realpath "$0")`, `$(readlink -f "$0")`,
// `$(cd … && pwd)`, `$PWD` and the variables in `known` (HOME, say) or set earlier from
// such words. None when the script ends otherwise, or when something else comes after
// (a compound command that runs programs, a file it sources).
std::optional<ShellCommand> last_shell_command(std::string_view text, const std::filesystem::path& script,
                                               const std::map<std::string, std::string>& known = {});

}  // namespace vantle::platform
