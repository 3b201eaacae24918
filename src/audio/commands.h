// The commands of the sound subsystem.
//
// The microphone page: `mic_test_record` and `mic_echo` (level 1, each on a worker of
// its own), `list_input_devices`, `start_mic_meter` and `stop_mic_meter` (level 2,
// answered inline).
// The chimes: `preview_chime`, `preview_cue`, `clear_chime` and `import_chime` (level
// 2).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command_table.h"
#include "json/reader.h"
#include "core/settings_enums.h"
#include "util/result.h"

namespace vantle::audio {

// ---- Chimes -----------------------------------------------------------------------

// A cue's name ("auto_clip", "disk_full", "game_start", "game_stop", exact case) to its
// number; 255 for any other text.
std::uint8_t parse_cue_name(std::string_view name);

// `preview_chime`: `preset` as a preset name; anything else plays `default`.
Result<json::Json> cmd_preview_chime(const json::Json& request, CommandContext& ctx);
// `preview_cue`: `cue`, one of the cue names, else "unknown sound: {cue}".
Result<json::Json> cmd_preview_cue(const json::Json& request, CommandContext& ctx);
// `clear_chime`: deletes `chime.wav`; null whatever happened.
Result<json::Json> cmd_clear_chime(const json::Json& request, CommandContext& ctx);
// `import_chime`: `localPath`, converted by the encoder program into `chime.wav`.
Result<json::Json> cmd_import_chime(const json::Json& request, CommandContext& ctx);

// Converts the first 3 seconds of the file's sound into a 48 kHz mono 16-bit WAV beside
// `chime.wav` and renames it over that file; the stored path, or the user's sentence.
// The previous `chime.wav` survives every failure.
Result<std::filesystem::path> handle_import_chime(const std::string& source, const std::string& encoder_program);

void register_commands(CommandTable& table);

}  // namespace vantle::audio
