// The display name of a game: from the user's custom games first, then what is known
// about the executable, down to the executable's own name title-cased. Some name always
// comes out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes.h"
#include "settings/record.h"

namespace vantle::detection {

// `interpreter`: for a process named by its script, the interpreter's names, which a
// custom game may name it by. `runs`: for an interpreter's process that runs no script
// file, what it runs (`platform::ProcessInfo::runs`), by which the installed entry that
// runs the same names it.
std::string known_game_name(std::string_view comparable_name, const std::optional<std::filesystem::path>& exe,
                            const std::vector<std::string>& args, const CustomGameList& custom_games,
                            const std::optional<platform::ProcessInfo::Interpreter>& interpreter = std::nullopt,
                            std::string_view runs = {});

// Removes one renderer suffix ("_dx12", "_vulkan", "-dx11", ...) when something
// precedes it.
std::string strip_renderer_suffix(std::string_view stem);
// The bundle's "CFBundleDisplayName", else its "CFBundleName"; for a program outside any
// bundle, the Name of the installed desktop entry that runs it (its own program, or the
// script or program its wrapper stands for).
std::optional<std::string> bundle_display_name(const std::filesystem::path& exe);
// None for empty names and engine placeholders ("UE4", "Unreal Engine", "Godot Engine …").
std::optional<std::string> reject_placeholder_name(const std::optional<std::string>& name);
// "hollow_knight.exe" -> "Hollow Knight"; "fsd-win64-shipping.exe" -> "Fsd"; a script's
// suffix goes too: "angrydd.py" -> "Angrydd".
std::string title_from_exe_name(std::string_view exe_name);
// The install folder of an Unreal shipping build: ".../<install>/<project>/Binaries/
// <platform>/<exe>" gives <install> (without a trailing " Game").
std::optional<std::string> unreal_install_folder_name(std::string_view exe_name, const std::filesystem::path& exe);

// The letters and digits of a name, lower-cased: "Baldur's Gate 3" -> "baldursgate3".
std::string name_alnum_key(std::string_view name);
// The words of a name (runs of letters and digits, lower-cased) longer than two
// characters, without "the", "and", "game", "edition" and the like.
std::vector<std::string> name_words(std::string_view name);

}  // namespace vantle::detection
