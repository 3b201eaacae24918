// Which running processes may be games, and how strong the evidence is. Windows and
// GPU use play no part here; the detector picks one process among the candidates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/installed_apps.h"
#include "detection/process_facts.h"
#include "settings/record.h"

namespace vantle::detection {

// How strongly a process looks like a game, weakest first.
enum class DetectionEvidence : std::uint8_t {
    EngineLayout = 0,  // a game engine's files lie beside the executable
    UnrealName = 1,    // an Unreal Engine shipping executable's name
    RegistrySeed = 2,  // the executable of an installed app of the games category
    StorePath = 3,     // in a game folder of a store library that counts as evidence
    Curated = 4,       // a known game
    Custom = 5,        // one of the user's custom games
};
// The variant name ("EngineLayout" ... "Custom"), as log lines write it.
std::string_view evidence_name(DetectionEvidence e);
// Where a byte is stored, absence of evidence is 255.
inline constexpr std::uint8_t kNoEvidence = 255;

// One custom-game executables entry against a process: a bare name equals the
// comparable name ignoring ASCII case; an app bundle path ("….app", trailing slashes
// ignored) holds the executable; any other path is a suffix of the executable's path
// (slashes and backslashes alike, ASCII case ignored).
bool custom_entry_matches(std::string_view entry, std::string_view comparable_name,
                          const std::optional<std::string>& lower_exe_path);

// A process named by its script answers to its interpreter's names too (custom games and
// the excluded list may name "python3", "/usr/bin/python3.11").
using Interpreter = platform::ProcessInfo::Interpreter;

// Whether a custom game's entry names the process: its own name and path, or (for a
// process named by its script) its interpreter's executable or command line's program
// by name or path, as `custom_entry_matches` reads them.
bool custom_entry_matches_process(std::string_view entry, std::string_view comparable_name,
                                  const std::optional<std::string>& lower_exe_path,
                                  const std::optional<Interpreter>& interpreter);

// Whether the user excluded the process: an entry equal, byte for byte, to its comparable
// name, or to its interpreter's name or path (the executable's or the command line's,
// lower-cased).
bool process_is_excluded(const StringList& excluded, std::string_view comparable_name,
                         const std::optional<Interpreter>& interpreter);

// The evidence for one process, or none.
std::optional<DetectionEvidence> classify_process(std::string_view comparable_name,
                                                  const std::optional<std::filesystem::path>& exe,
                                                  const std::vector<std::string>& args,
                                                  const InstalledExeSet& installed,
                                                  const CustomGameList& custom_games,
                                                  const std::optional<Interpreter>& interpreter = std::nullopt,
                                                  std::string_view runs = {});

// What a candidate must show to be the game. An interpreter's process known by what it
// runs (`java -jar game.jar`, `python3 -m mygame`) is a game only with a window: the
// same command line starts the game's windowless server too. A program known only by
// the game's folder it lies in (the folder of a launch script that could not be
// followed), with no evidence of its own, is one only with a window the size of a game's
// (above 63,999 pixels): the folder holds the game's set-up dialogs and tools as well.
enum class WindowNeed : std::uint8_t { None = 0, Any = 1, Sizable = 2 };

struct Candidate {
    DetectionEvidence evidence;
    std::uint32_t pid = 0;
    // The windowless process whose place this one took, when that one's evidence was the
    // stronger (it names the game then); 0 for none. See `give_way_to_children`.
    std::uint32_t stands_for = 0;
    WindowNeed needs = WindowNeed::None;
    bool operator==(const Candidate&) const = default;
};

// The processes with evidence, in snapshot order. Excluded processes are passed over;
// in test-recorder mode only custom games count.
std::vector<Candidate> classify_running_processes(const platform::ProcessTable& table,
                                                  const ProcessSnapshot& snapshot,
                                                  const InstalledExeSet& installed,
                                                  const CustomGameList& custom_games,
                                                  const StringList& excluded);

}  // namespace vantle::detection
