/*
 * Builds an ordered list of folders and tests each program name against the disk in that order,
 * returning the first match. The search over explicit folders depends only on its arguments and
 * the disk; the one without arguments just supplies the real folders. Nothing is cached here.
 */
#include "encoder/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/processes.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// A program the daemon can start: a regular file (after links) with execute permission.
// A folder or any other entry named like the program is passed over.
bool is_program(const fs::path& p) {
    struct stat st{};
    // Folders often carry execute permission too, so the access check alone would let them
    // through.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<fs::path> encoder_system_folders() {
    return {fs::path(VANTLE_INSTALL_BINDIR), fs::path("/usr/local/bin"), fs::path("/usr/bin")};
}

std::string find_encoder_program_in(const std::optional<fs::path>& program_folder,
                                    const std::vector<fs::path>& system_folders) {
    std::vector<fs::path> folders;
    auto add = [&](const fs::path& dir) {
        // A repeated folder keeps its earlier place: with the daemon in /usr/bin, that folder is
        // searched before /usr/local/bin.
        if (std::find(folders.begin(), folders.end(), dir) == folders.end()) folders.push_back(dir);
    };
    if (program_folder) {
        add(*program_folder / "binaries");
        add(*program_folder);
    }
    for (const auto& dir : system_folders) add(dir);

    for (const char* name : {"vantle-encoder", "ffmpeg"}) {
        for (const auto& dir : folders) {
            const fs::path candidate = dir / name;
            if (is_program(candidate)) return candidate.string();
        }
    }
    return ENCODER_NOT_FOUND_MARKER;
}

std::string find_encoder_program() {
    std::optional<fs::path> program_folder;
    // If the executable's path cannot be read, the search still runs over the system folders
    // alone.
    if (auto exe = platform::current_executable(); exe.ok() && exe->has_parent_path())
        program_folder = exe->parent_path();
    return find_encoder_program_in(program_folder, encoder_system_folders());
}

}  // namespace vantle
