/*
 * Works out the per-user folder paths and, for the runtime, cache and work folders, creates them
 * and checks type, owner and mode before returning them. The paths start from the override root if
 * VANTLE_SANDBOX gives one, otherwise from a platform lookup, with /tmp as the last resort for the
 * runtime folder. That choice is made once and kept in a mutex-guarded state. The config, logs and
 * preview cache functions only append names, so the path they return may not exist yet.
 */
#include "core/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "core/clock.h"
#include "platform/paths.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

namespace fs = std::filesystem;

// `decided` is separate from `root` because finding no usable value is a final answer too.
struct RootState {
    std::mutex m;
    bool decided = false;
    std::optional<fs::path> root;
};

RootState& root_state() {
    static RootState* s = new RootState;  // never destroyed: read until the process ends
    return *s;
}

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Climbs until a parent exists, then creates folders on the way back down: for /a/b/c with only /a
// present it makes /a/b and leaves /a/b/c to the caller.
Status create_missing_parents(const fs::path& dir) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) return Ok();
    struct stat st{};
    if (::stat(parent.c_str(), &st) == 0) return Ok();
    VANTLE_TRY(create_missing_parents(parent));
    // EEXIST is success here, since another process may create the folder between the stat and the
    // mkdir.
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return Err(fmt::format("can't create {}: {}", parent.string(), system_text(errno)));
    return Ok();
}

// Creates `dir` 0700 (with its missing parents when asked) and makes sure it is a real
// folder of this user that nobody else can enter: a folder someone else put there first,
// or a link in its place, is refused rather than used.
Status ensure_private_dir(const fs::path& dir, bool with_parents) {
    if (with_parents) VANTLE_TRY(create_missing_parents(dir));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err(fmt::format("can't create {}: {}", dir.string(), system_text(errno)));
    struct stat st{};
    // lstat reports a link itself, not its target, so a link to a folder fails the S_ISDIR test
    // below. The check is needed even after EEXIST, which says only that something has this name.
    if (::lstat(dir.c_str(), &st) != 0)
        return Err(fmt::format("can't read {}: {}", dir.string(), system_text(errno)));
    if (!S_ISDIR(st.st_mode))
        return Err(fmt::format("{} is not a folder (or is a link)", dir.string()));
    if (st.st_uid != ::geteuid())
        return Err(fmt::format("{} belongs to another user", dir.string()));
    // 0077 masks the group and other bits: a folder found at 0755 is narrowed, one at 0700 needs
    // no chmod.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return Err(fmt::format("can't make {} private: {}", dir.string(), system_text(errno)));
    return Ok();
}

}  // namespace

const std::optional<fs::path>& test_recorder_root() {
    RootState& s = root_state();
    std::lock_guard lock(s.m);
    if (!s.decided) {
        s.decided = true;
        const char* value = std::getenv("VANTLE_SANDBOX");
        // An empty value fails this test as well, because its first character is the terminating
        // null.
        if (value != nullptr && value[0] == '/') s.root = fs::path(value);
    }
    return s.root;
}

Result<fs::path> config_dir_path() {
    if (const auto& root = test_recorder_root()) return *root / "config" / "vantle";
    if (auto config = platform::user_config_dir()) return *config / "vantle";
    return Err("no config dir");
}

Result<fs::path> logs_dir_path() {
    VANTLE_ASSIGN_OR_RETURN(fs::path config, config_dir_path());
    return config / "logs";
}

Result<fs::path> private_runtime_dir() {
    fs::path dir;
    // Stays false outside the override root, so the platform runtime folder must already exist or
    // the mkdir fails.
    bool with_parents = false;
    if (const auto& root = test_recorder_root()) {
        dir = *root / "run";
        with_parents = true;
    } else if (auto runtime = platform::user_runtime_dir()) {
        dir = *runtime / "vantle";
    } else {
        dir = fs::path("/tmp") / fmt::format("vantle-{}", ::geteuid());
    }
    VANTLE_TRY(ensure_private_dir(dir, with_parents));
    return dir;
}

Result<fs::path> cache_dir() {
    fs::path dir;
    if (const auto& root = test_recorder_root()) {
        dir = *root / "cache";
    } else if (auto cache = platform::user_cache_dir()) {
        dir = *cache / "vantle";
    } else {
        return Err("no cache dir");
    }
    VANTLE_TRY(ensure_private_dir(dir, true));
    return dir;
}

Result<fs::path> work_dir() {
    fs::path dir;
    if (const auto& root = test_recorder_root()) {
        dir = *root / "cache" / "work";
    } else if (auto cache = platform::user_cache_dir()) {
        dir = *cache / "vantle" / "work";
    } else {
        return Err("no cache dir");
    }
    VANTLE_TRY(ensure_private_dir(dir, true));
    return dir;
}

Result<fs::path> preview_cache_dir() {
    VANTLE_ASSIGN_OR_RETURN(fs::path work, work_dir());
    return work / "preview-cache";
}

// Creates no parents, so the parent of `dir` must exist. A link, a plain file and another user's
// folder are all reported as ENOTDIR.
Status private_folder(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno_text(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return Err(errno_text(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return Err(errno_text(ENOTDIR));
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Err(errno_text(errno));
    return Ok();
}

Result<fs::path> make_work_folder(std::string_view prefix, std::string_view sub) {
    VANTLE_ASSIGN_OR_RETURN(fs::path parent, work_dir());
    if (!sub.empty()) {
        parent /= sub;
        VANTLE_TRY(private_folder(parent));
    }
    int err = EEXIST;
    // mkdir both claims the name and detects a clash. Only EEXIST leads to another try with a
    // fresh clock reading, four tries at most; a different error ends the loop and is returned.
    for (int attempt = 0; attempt < 4 && err == EEXIST; ++attempt) {
        const auto since = now_wall().time_since_epoch();
        const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        const fs::path folder = parent / fmt::format("{}-{}-{}", prefix, ::getpid(), ns);
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        err = errno;
    }
    return Err(errno_text(err));
}

namespace config_dir_testing {

void reset_for_tests() {
    RootState& s = root_state();
    std::lock_guard lock(s.m);
    s.decided = false;
    s.root.reset();
}

}  // namespace config_dir_testing

}  // namespace vantle
