/*
 * Looks up one text value in an application bundle's Info.plist by reading the file, parsing it
 * with libplist and copying the string out; a failure at any of these steps gives none.
 */
#include "platform/app_bundles.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>

#include "util/atomic_file.h"

namespace vantle::platform {

namespace {

// Info.plist files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kInfoPlistMax = 4u << 20;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistFree>;

class PlistFileBundleInfo final : public AppBundleInfo {
public:
    std::optional<std::string> info_string(const std::filesystem::path& bundle,
                                           std::string_view key) const override {
        auto bytes = read_small_file(bundle / "Contents" / "Info.plist", kInfoPlistMax);
        if (!bytes || bytes->empty()) return std::nullopt;
        plist_t root = nullptr;
        plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
        // Takes ownership before the checks, so each return below frees the whole tree; after a
        // failed parse the pointer is null and nothing is freed.
        PlistHandle owned(root);
        if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
        const std::string k(key);
        // The item belongs to the root's tree and must not be freed by itself.
        plist_t item = plist_dict_get_item(root, k.c_str());
        if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
        char* value = nullptr;
        plist_get_string_val(item, &value);
        if (!value) return std::nullopt;
        std::string out(value);
        free(value);  // NOLINT(cppcoreguidelines-no-malloc): libplist hands out malloc'd text
        return out;
    }
};

}  // namespace

std::shared_ptr<const AppBundleInfo> system_app_bundle_info() {
    // One reader can serve all callers because it holds no state.
    static const auto reader = std::make_shared<const PlistFileBundleInfo>();
    return reader;
}

}  // namespace vantle::platform
