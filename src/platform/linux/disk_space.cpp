#include "platform/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <limits>

namespace vantle {

namespace fs = std::filesystem;

std::optional<std::uint64_t> free_disk_bytes(std::string_view path_text) {
    if (path_text.empty()) return std::nullopt;
    fs::path p{std::string(path_text)};
    while (true) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0) {
            struct statvfs vfs{};
            if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
            const std::uint64_t blocks = vfs.f_bavail;
            const std::uint64_t size = vfs.f_frsize;
            if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size)
                return std::numeric_limits<std::uint64_t>::max();
            return blocks * size;
        }
        // Go on with the path without its last component; a root or a single relative
        // component has none.
        fs::path parent = p.parent_path();
        if (parent.empty() || parent == p) return std::nullopt;
        p = std::move(parent);
    }
}

}  // namespace vantle
