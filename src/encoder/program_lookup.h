// Where the encoder program is: searched once at start-up and kept in the daemon state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vantle {

// Stored when no encoder program was found: no file system entry has this name, so a
// later start of the encoder fails with this text in its message.
inline constexpr const char* ENCODER_NOT_FOUND_MARKER = "VantleEncoder.exe-not-bundled";

// The system folders searched after the ones beside the daemon:
// `${CMAKE_INSTALL_PREFIX}/bin`, /usr/local/bin, /usr/bin.
std::vector<std::filesystem::path> encoder_system_folders();

// The search over explicit folders. Folders: `<program folder>/binaries` and
// `<program folder>` (when the program folder is known), then `system_folders`;
// `vantle-encoder` is looked for in every folder before `ffmpeg` in any of them. A
// candidate must be a regular file (links followed) that may be executed. The first
// match, else ENCODER_NOT_FOUND_MARKER.
std::string find_encoder_program_in(const std::optional<std::filesystem::path>& program_folder,
                                    const std::vector<std::filesystem::path>& system_folders);

// The search for this process: the program folder is the folder of the running
// executable. Never fails.
std::string find_encoder_program();

}  // namespace vantle
