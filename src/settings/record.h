// The settings record: every user setting of the daemon, its JSON forms, its file,
// its range repair and the values derived from it.
//
// The daemon keeps one record in its shared state; readers take a private copy
// (`clone_settings`) out of the state and work without the lock, and `save_settings`
// replaces the record whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings_record.h"
#include "json/reader.h"
#include "util/result.h"

namespace vantle {

// An independent deep copy.
Settings clone_settings(const Settings& s);
std::vector<InstalledWrapper> clone_installed_wrappers(const std::vector<InstalledWrapper>& w);

// ---- Reading --------------------------------------------------------------------

// The field number of a key (exact, case-sensitive), or kSettingsFieldCount (167) for
// any other text.
std::size_t settings_match_key(std::string_view key);
inline std::optional<std::size_t> settings_field_index(std::string_view key) {
    const std::size_t i = settings_match_key(key);
    return i < kSettingsFieldCount ? std::optional<std::size_t>(i) : std::nullopt;
}

// The record from JSON text, in object or array form; errors end with
// " at line L column C". Nothing of a failed read survives.
Result<Settings> settings_from_json_text(std::string_view text);
// The record from a parsed value (the `save_settings` road); errors carry no position.
Result<Settings> settings_from_value(const json::Json& value);
// The record at a reader's position (either source).
Result<Settings> read_settings(json::JsonIn& in);

// ---- Writing --------------------------------------------------------------------

// The JSON value (all 167 keys, sorted as every value object; floats as their double,
// null when not finite).
Result<json::Json> settings_to_value(const Settings& s);
// The file text: declaration order, 2-space indent, no final line break.
std::string settings_file_text(const Settings& s);

// ---- Range repair and derived values --------------------------------------------

// Brings the record into the ranges and vocabularies the daemon relies on. Never
// fails; running it on its own result changes nothing.
void settings_normalise(Settings& s);

// The video bitrate (kbit/s, 3000..100000) implied by quality, fps, height cap and
// custom bitrate, computed in single precision.
std::uint32_t effective_bitrate_kbps(const Settings& s);
// The same from the three values alone (no record copy), for per-game sizing.
struct VideoParams {
    Quality quality = Quality::Medium;
    std::uint32_t fps = 60;
    std::optional<std::uint32_t> max_resolution_height;
    std::uint32_t custom_bitrate_kbps = 30000;
};
std::uint32_t effective_bitrate_kbps(const VideoParams& v);
// The video values one game records with (its `game_recording` entry applied).
VideoParams video_params_for_game(const Settings& s, std::string_view executable);
VideoParams video_params_for_game(VideoParams general, const GameRecordingMap& games,
                                  std::string_view executable);
// A copy of the record with the game's overrides applied.
Settings settings_for_game(const Settings& s, std::string_view executable);

// 128 random bits from the system, as 32 lower-case hex digits.
std::string random_token();
// Whether `token` can serve as the game-state token: at least 16 bytes, each one of the
// characters `random_token` writes (0-9, a-f), so it stands between the quotes of the
// game's config file as it is.
bool usable_gsi_token(std::string_view token);
// "#rrggbb" in lower case, or the empty text for anything else.
std::string normalise_colour(std::string_view text);

// ---- The file -------------------------------------------------------------------

// `<configuration folder>/settings.json`, or "no config dir".
Result<std::filesystem::path> settings_path();

// The start-up settings: the file's record (normalised, migrated, re-saved when that
// changed it), or the defaults. Never fails; an unreadable file is set aside as
// `settings.broken-<stamp>.json` and noted for the status.
Settings load_settings();

// Writes a normalised copy of the record (0600, through a unique temporary file and a
// rename). Saves are serialised; the error is the system's text.
Status settings_save(const Settings& s);

// The name the unreadable settings file was kept under at start-up (or
// "settings.json" when it could not be moved); none after a normal start.
std::optional<std::string> settings_reset_note();

// Deletes all but the five `settings.broken-*.json` files of the folder whose names
// sort last. Failures are ignored.
void prune_broken_settings_files(const std::filesystem::path& folder);

// Keeps an unreadable state file of the configuration folder (`<stem>.json`) aside as
// `<stem>.broken-<local stamp>.json` (moved, or copied when it cannot be moved) and
// keeps only the five newest such copies; the name it was kept under, or none.
std::optional<std::string> keep_broken_file(const std::filesystem::path& path, std::string_view stem);
void prune_broken_files(const std::filesystem::path& folder, std::string_view stem);

}  // namespace vantle
