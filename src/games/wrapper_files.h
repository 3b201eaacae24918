// What every compatibility-wrapper operation shares: the wrapper kinds and the files
// each places into a game folder, the payload shipped beside the program in a
// `binaries` folder, the record an install leaves in the game folder
// (`vantle-wrapper.json`), the test that an installed wrapper is still intact, and the
// wording of file errors in game folders.
//
// Wrappers act on Windows game folders (run through Wine or Proton); names and texts
// stay as the Windows builds of the payload expect them.
//
// Threads: nothing here keeps state; every call reads the folder afresh.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::games {

enum class WrapperKind : std::uint8_t { Dxvk9, Dxvk8, CncDdraw, GodotOverrideCfg };

// "dxvk" (both DXVK kinds), "cnc-ddraw", "godot-override-cfg".
std::string_view wrapper_kind_name(WrapperKind kind);

// One file a kind places: its name in the game folder and, for a payload file, its
// path relative to the bundle folder (none: the fixed `override.cfg` text).
struct WrapperFileSpec {
    std::string_view filename;
    std::optional<std::string_view> payload;
};
// The kind's files in placing order.
std::vector<WrapperFileSpec> wrapper_kind_files(WrapperKind kind);
// Where the payload's `version.txt` lies, relative to the bundle folder; none for the
// generated Godot config.
std::optional<std::string_view> wrapper_version_folder(WrapperKind kind);

// The generated Godot `override.cfg` (437 bytes of UTF-8).
extern const std::string_view kGodotOverrideCfg;

// The folder (beside the program or above it) that holds the `binaries` folder.
// Errors: "current_exe: {}" or "could not find the bundled wrapper files".
Result<std::filesystem::path> find_wrapper_bundle_dir();
// The same search starting from a given executable path.
Result<std::filesystem::path> find_wrapper_bundle_dir_from(const std::filesystem::path& exe);

// The full path of a payload file. A run from a source checkout (test-recorder mode
// only) also looks under the working folder's `native` folder.
Result<std::filesystem::path> resolve_wrapper_payload(const std::filesystem::path& bundle_dir,
                                                      std::string_view relative);
// The name of the source checkout's folder that holds a development payload.
inline constexpr std::string_view kDevelopmentPayloadFolder = "native";
// Where a source checkout keeps that payload file (`<working folder>/native/<relative>`);
// none outside test-recorder mode or without a working folder.
std::optional<std::filesystem::path> development_payload_path(std::string_view relative);

struct InstalledFile {
    std::string filename;
    bool backed_up = false;
    std::optional<std::string> hash_sha256;
    bool operator==(const InstalledFile&) const = default;
};

struct Sidecar {
    std::uint32_t version = 2;
    std::string wrapper;
    std::string dxvk_version = "unknown";
    std::string vantle_version;
    std::string installed_at;
    bool backed_up_original = false;
    std::vector<InstalledFile> installed_files;
};

inline constexpr std::string_view kSidecarName = "vantle-wrapper.json";
inline constexpr std::string_view kBackupSuffix = ".vantle-backup";

// The folder's sidecar; none when it is missing, unreadable, not UTF-8 or not valid.
std::optional<Sidecar> read_wrapper_sidecar(const std::filesystem::path& game_dir);
// The sidecar from its text (the object form, or an array of the seven values).
std::optional<Sidecar> parse_wrapper_sidecar(std::string_view text);
// The pretty text written to the game folder (field order kept, no final line feed).
std::string wrapper_sidecar_text(const Sidecar& sidecar);
// Writes `vantle-wrapper.json.tmp` and renames it over the sidecar; the errno of the
// failing step (the temporary file removed), 0 on success.
int write_wrapper_sidecar(const std::filesystem::path& game_dir, const Sidecar& sidecar);

// The file list, with the old DXVK-only form (no list) read as one `d3d9.dll`.
std::vector<InstalledFile> sidecar_installed_files(const Sidecar& sidecar);

// Every listed file is there and, where a hash was recorded, unchanged.
bool wrapper_is_intact(const std::filesystem::path& game_dir);

// The file's SHA-256 as 64 lower-case hex digits; a read error in the wording below
// over "hash <path>".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Whether the path's status can be read (links followed): any kind of entry.
bool wrapper_path_exists(const std::filesystem::path& p);

// The error text of a failed file operation in a game folder (`err`: an errno value).
std::string wrapper_io_error_message(std::string_view context, int err);

}  // namespace vantle::games
