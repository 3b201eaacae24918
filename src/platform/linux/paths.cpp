/*
 * Finds the user's folders and programs from the environment. For config, data, cache and videos
 * an absolute XDG variable wins, and otherwise a fixed name under the home folder is used; home
 * itself comes from HOME, then from the account database. The runtime folder has no such fallback,
 * so callers must expect nullopt.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vantle::platform {

namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute folder; relative or empty values are
// ignored, as the XDG rules ask.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no limit.
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
        // The buffer was too small: double it and ask again. From 16384 that is at most six times,
        // up to 1 MiB.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0')
            return std::nullopt;
        // pw_dir points into buf, so the path has to be built before buf goes away.
        return fs::path(entry.pw_dir);
    }
}

std::optional<fs::path> xdg_or_home(const char* name, const char* under_home) {
    if (auto dir = absolute_env(name)) return dir;
    if (auto home = home_dir()) return *home / under_home;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fs::path(home);
    return account_home();
}

std::optional<fs::path> user_config_dir() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> user_data_dir() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> user_cache_dir() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<fs::path> user_videos_dir() { return xdg_or_home("XDG_VIDEOS_DIR", "Videos"); }

fs::path system_temp_dir() { return absolute_env("TMPDIR").value_or(fs::path("/tmp")); }

std::optional<fs::path> user_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

// Returns the first match in search order. Empty and relative entries are skipped, so
// "/usr/bin::bin" searches only /usr/bin and the current folder never counts.
std::optional<fs::path> program_on_path(std::string_view name, std::string_view search_path,
                                        const std::function<bool(const fs::path&)>& may_look) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view rest = search_path;
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.front() == '/') {
            fs::path candidate = fs::path(dir) / name;
            struct stat st {};
            // may_look is asked first, so a refused candidate is not touched on disk. The
            // regular-file test is needed because folders can pass X_OK too.
            if ((!may_look || may_look(candidate)) && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<fs::path> program_on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    return program_on_path(name, path);
}

}  // namespace vantle::platform
