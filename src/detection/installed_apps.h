// Installed Mac apps that declare themselves games in their Info.plist; their
// executables' names are evidence that a process is a game. Scanned at most once a
// minute: the list is kept in one process-wide slot behind its own mutex, never held
// during a scan (two threads that find it stale may both scan; the later list stays).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "json/reader.h"
#include "platform/clock.h"

namespace vantle::detection {

struct InstalledGameApp {
    std::string executable;  // "CFBundleExecutable", ASCII lower-cased
    std::string path;        // <bundle>/Contents/MacOS/<CFBundleExecutable as written>
    bool operator==(const InstalledGameApp&) const = default;
};

// The app folders: "/Applications", "/System/Applications", <home>/Applications.
std::vector<std::filesystem::path> app_folders();

// The cached list, rescanned when 60 s or more went by (or the clock went back).
std::vector<InstalledGameApp> installed_apps_cached();
std::vector<InstalledGameApp> installed_apps_cached(const std::vector<std::filesystem::path>& folders,
                                                    const platform::Clock& clock);

// Appends the "<name>.app" entries of `folder` (extension in any case), and, when
// `descend`, those of its sub-folders one level down; never looks inside an app.
void collect_app_bundles(const std::filesystem::path& folder, bool descend,
                         std::vector<std::filesystem::path>& out);

// [{"executable","path"}], the form the capture supervisor reads.
json::Json installed_apps_json(const std::vector<InstalledGameApp>& apps);

namespace installed_apps_testing {
void clear_cache();
std::size_t scan_count();
}  // namespace installed_apps_testing

}  // namespace vantle::detection
