// Where a new clip goes and what it is called: the folder (clip folder, a label folder
// such as "Auto-clips", optionally one folder per game), the stem from the user's name
// template, and a path that never overwrites an existing clip.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings_enums.h"

namespace vantle {

// The folder for a clip. With `per_game`: `<clips>/<label or "Clips">[/<game folder>]`
// (no game folder for "Vantle", the no-game name); without: `<clips>[/<label>]`. The
// folder is created; when that fails the clip folder itself is used.
std::filesystem::path clip_output_folder(const std::filesystem::path& clip_folder, bool per_game,
                                         std::string_view game_folder,
                                         const std::optional<std::string>& label);

// The stem: the trimmed template with {game}, {date} and {time} replaced (in that
// order), sanitised; the default "<game> <date - time>" when the template is empty or
// sanitises to nothing.
std::string clip_name_from_template(std::string_view game, std::string_view templ, ClipDateFormat order,
                                    const std::tm& local);

struct UniqueClipPath {
    std::string stem;
    std::filesystem::path path;
};
// "<stem>.mp4", else "<stem> (1).mp4" … "<stem> (999).mp4": the first with no entry;
// when all are taken, "<stem>.<nanoseconds>.mp4" without a further check.
UniqueClipPath unique_clip_path(const std::filesystem::path& folder, const std::string& stem);

}  // namespace vantle
