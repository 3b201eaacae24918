// Installer files beside the daemon's executable: the uninstaller copy an update leaves
// to be refreshed, and stale install files removed at start-up. All these names are
// Windows program names; on a Linux installation none of them is normally present and
// both jobs end without writing anything.
#pragma once

#include <filesystem>

namespace vantle {

// Copies "updater/Vantle-Setup.exe" to "Vantle-Uninstall.exe" in the executable's folder
// when "updater/installed.txt" does not yet name this version. Runs inline at start-up
// (not in test-recorder mode).
void refresh_uninstaller();
void refresh_uninstaller_in(const std::filesystem::path& dir);

// Removes stale install files from the executable's folder and reports the space given
// back. The body of a one-shot start-up worker.
void stale_install_cleanup();
void stale_install_cleanup_in(const std::filesystem::path& dir);

}  // namespace vantle
