// Screenshots: one frame of the running capture saved as a PNG or JPEG picture with a
// small JPEG thumbnail in the cache folder. `start_screenshot_save` (the command and
// the screenshot key) answers at once; one worker thread a save asks the capture for
// its next frame through the state's request slot, names, encodes and writes the
// picture, and reports `screenshot-saved` or `screenshot-save-failed`.
//
// Threads: the state lock is taken briefly to copy, to place the request and to empty
// the slot on time-out; never while waiting, encoding or writing.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_table.h"
#include "core/event_sink.h"
#include "core/state.h"
#include "platform/clock.h"
#include "settings/record.h"

namespace vantle {

inline constexpr std::chrono::milliseconds kScreenshotFrameWait{500};

// The folder for a picture named after `name`: the trimmed `screenshot_dir` (with a
// per-game folder unless the name is "Vantle"), else <clip folder>/screenshots.
std::filesystem::path screenshot_folder(const Settings& settings, std::string_view name);

// "<base>.<ext>", else "<base> (1).<ext>" … "<base> (999).<ext>": the first not there;
// when all are, "<base>.<unix seconds>.<ext>" untested.
std::filesystem::path unique_screenshot_path(const std::filesystem::path& folder, std::string_view base,
                                             std::string_view ext);

// Writes the bytes through ".<name>.part" beside the target, synchronised, then renames
// it into place; answers 0 or the errno of the failed step (the part file is removed).
int write_screenshot_file(const std::filesystem::path& path, std::string_view bytes);

// The user's sentence for a folder or write failure.
std::string screenshot_write_error_text(const std::filesystem::path& folder, int err);

// The name part of a picture: the sanitised game name, else "Screen" during a screen
// recording, else "Vantle".
std::string screenshot_name(const std::optional<std::string>& game, bool screen_recording);

// Starts a save when something is recorded; otherwise says why nothing is.
void start_screenshot_save(const StateHandle& state, const SinkHandle& sink);

// One save, reported by events; waits for the frame on `clock`.
void screenshot_worker(const StateHandle& state, const SinkHandle& sink, std::optional<ChimePreset> chime,
                       const platform::Clock& clock);

Result<json::Json> cmd_save_screenshot(const json::Json& request, CommandContext& ctx);

}  // namespace vantle
