// App bundles: which bundle an executable was started from, what its Info.plist says
// about its category, and whether it embeds an Electron or Chromium framework (or, for
// a program outside any bundle, whether that runtime's files lie beside it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::detection {

// What an app's "LSApplicationCategoryType" says.
enum class CategoryVerdict : std::uint8_t { Game = 0, NotGame = 1, Unstated = 2 };

struct BundleTraits {
    bool electron_or_chromium = false;
    CategoryVerdict category = CategoryVerdict::Unstated;
    bool operator==(const BundleTraits&) const = default;
};

// The nearest enclosing "<name>.app" folder (extension in any case) that holds a
// "Contents" folder, walking up from the executable's folder.
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& exe);
// A string value of the bundle's Info.plist, trimmed; none when the bundle cannot be
// read, the key is missing or not a string, or the text is empty.
std::optional<std::string> info_plist_string(const std::filesystem::path& bundle, std::string_view key);
CategoryVerdict category_verdict(const std::optional<std::string>& category);
// Cached by bundle path.
BundleTraits bundle_traits(const std::filesystem::path& bundle);
// Whether the executable's own folder holds an Electron or Chromium (CEF) runtime, as
// such programs lie on Linux: "resources/app.asar" or "resources/electron.asar",
// "libcef.so", "chrome-sandbox" or "v8_context_snapshot.bin" beside it. Cached by folder.
bool electron_or_chromium_beside(const std::filesystem::path& exe);
// True only when the executable lies in a bundle whose category is not a game one.
bool app_says_not_game(const std::optional<std::filesystem::path>& exe);

namespace bundles_testing {
void clear_cache();
}

}  // namespace vantle::detection
