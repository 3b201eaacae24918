/*
 * Lets one thread stop an upload that another is running. The upload registers a flag under its
 * clip path and unregisters it when done; a cancel finds the flag by path and sets it. The
 * registry's mutex guards the map on each access.
 */
#include "sharing/upload_registry.h"

#include <filesystem>

#include "util/text.h"

namespace vantle::sharing {

web::CancelFlag register_share_upload(UploadRegistry& registry, const std::string& path) {
    auto flag = web::new_cancel_flag();
    std::lock_guard lk(registry.mu);
    registry.uploads[path] = flag;
    return flag;
}

void unregister_share_upload(UploadRegistry& registry, const std::string& path, const web::CancelFlag& flag) {
    std::lock_guard lk(registry.mu);
    const auto it = registry.uploads.find(path);
    // Compares the flag's identity, not its state, so a finished share cannot remove its
    // successor's entry.
    if (it != registry.uploads.end() && it->second == flag) registry.uploads.erase(it);
}

bool cancel_upload_for_path(UploadRegistry& registry, std::string_view path) {
    std::lock_guard lk(registry.mu);
    const auto it = registry.uploads.find(std::string(path));
    if (it == registry.uploads.end()) return false;
    it->second->store(true);
    return true;
}

bool cancel_share_path(UploadRegistry& registry, std::string_view path) {
    if (cancel_upload_for_path(registry, path)) return true;
    if (path.empty()) return false;
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(std::filesystem::path(std::string(path)), ec);
    // `canonical` fails when the file does not exist; then only the exact text could have matched.
    if (ec) return false;
    return cancel_upload_for_path(registry, text::lossy_utf8(canonical.string()));
}

}  // namespace vantle::sharing
