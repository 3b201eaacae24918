/*
 * Finds the app an executable belongs to by walking up its path, then judges it by its Info.plist
 * and the files shipped with it. app_says_not_game chains the steps: find the bundle, take its
 * traits, compare the category. Each of the two caches has its own mutex, which is not held during
 * the disk reads, so two threads may work out the same entry and the later store overwrites the
 * earlier.
 */
#include "detection/bundles.h"

#include <map>
#include <mutex>
#include <system_error>

#include "platform/app_bundles.h"
#include "util/text.h"

namespace vantle::detection {

namespace fs = std::filesystem;

namespace {

// A cache that has reached this many entries is emptied whole before the next store, which bounds
// it without tracking age.
constexpr std::size_t kTraitsLimit = 512;

std::mutex g_traits_mu;
std::map<fs::path, BundleTraits> g_traits;

std::mutex g_beside_mu;
// By the executable's folder.
std::map<fs::path, bool> g_browser_beside;

// The extension after the last dot; a name whose only dot is its first character has
// none.
std::string_view extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Expects a name already in lower case. "google chrome framework.framework" passes by its ending
// and the word "chrome"; "sparkle.framework" lacks the ending and fails.
bool is_framework_of_a_browser(const std::string& lower) {
    if (lower == "electron framework.framework" || lower == "chromium embedded framework.framework") return true;
    return lower.ends_with(" framework.framework") &&
           (lower.find("chrome") != std::string::npos || lower.find("chromium") != std::string::npos);
}

bool embeds_browser_framework(const fs::path& bundle) {
    std::error_code ec;
    fs::directory_iterator it(bundle / "Contents" / "Frameworks", ec);
    // A bundle without a readable Frameworks folder counts as having no browser framework.
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        if (is_framework_of_a_browser(text::ascii_lower(it->path().filename().native()))) return true;
    }
    return false;
}

// The files an Electron or Chromium Embedded Framework program ships beside its
// executable on Linux.
bool browser_runtime_in(const fs::path& dir) {
    for (const char* rel :
         {"resources/app.asar", "resources/electron.asar", "libcef.so", "chrome-sandbox", "v8_context_snapshot.bin"}) {
        // With an error code, a missing or unreadable path gives false instead of an exception,
        // and the next name is tried.
        std::error_code ec;
        if (fs::is_regular_file(dir / rel, ec)) return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> app_bundle_of(const fs::path& exe) {
    fs::path dir = exe.parent_path();
    // For "/Applications/Foo.app/Contents/MacOS/foo" the walk tries MacOS, then Contents, then
    // returns Foo.app.
    while (!dir.empty()) {
        const std::string name = dir.filename().native();
        if (text::iequals_ascii(extension_of(name), "app")) {
            std::error_code ec;
            if (fs::is_directory(dir / "Contents", ec)) return dir;
        }
        fs::path up = dir.parent_path();
        // The root is its own parent, so an absolute path ends here; a relative one ends by
        // becoming empty.
        if (up == dir) break;
        dir = std::move(up);
    }
    return std::nullopt;
}

std::optional<std::string> info_plist_string(const fs::path& bundle, std::string_view key) {
    auto value = platform::system_app_bundle_info()->info_string(bundle, key);
    if (!value) return std::nullopt;
    const std::string_view trimmed = text::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into value, so the text is copied out before value is destroyed.
    return std::string(trimmed);
}

CategoryVerdict category_verdict(const std::optional<std::string>& category) {
    if (!category) return CategoryVerdict::Unstated;
    const std::string_view trimmed = text::trim(*category);
    if (trimmed.empty()) return CategoryVerdict::Unstated;
    const std::string lower = text::ascii_lower(trimmed);
    if (lower == "public.app-category.games") return CategoryVerdict::Game;
    // "public.app-category.puzzle-games" is a game by this rule, while
    // "public.app-category.utilities" falls through to NotGame.
    if (lower.starts_with("public.app-category.") && lower.ends_with("-games")) return CategoryVerdict::Game;
    return CategoryVerdict::NotGame;
}

BundleTraits bundle_traits(const fs::path& bundle) {
    {
        std::lock_guard lk(g_traits_mu);
        if (auto it = g_traits.find(bundle); it != g_traits.end()) return it->second;
    }
    BundleTraits t;
    t.category = category_verdict(info_plist_string(bundle, "LSApplicationCategoryType"));
    t.electron_or_chromium = embeds_browser_framework(bundle);
    std::lock_guard lk(g_traits_mu);
    if (g_traits.size() >= kTraitsLimit) g_traits.clear();
    g_traits[bundle] = t;
    return t;
}

bool electron_or_chromium_beside(const fs::path& exe) {
    const fs::path dir = exe.parent_path();
    // A bare file name has no folder to look in, and leaves no cache entry.
    if (dir.empty()) return false;
    {
        std::lock_guard lk(g_beside_mu);
        if (auto it = g_browser_beside.find(dir); it != g_browser_beside.end()) return it->second;
    }
    const bool found = browser_runtime_in(dir);
    std::lock_guard lk(g_beside_mu);
    if (g_browser_beside.size() >= kTraitsLimit) g_browser_beside.clear();
    g_browser_beside[dir] = found;
    return found;
}

// No path, no bundle and an unstated category all give false, so false does not mean that the app
// is a game.
bool app_says_not_game(const std::optional<fs::path>& exe) {
    if (!exe) return false;
    auto bundle = app_bundle_of(*exe);
    return bundle && bundle_traits(*bundle).category == CategoryVerdict::NotGame;
}

namespace bundles_testing {
void clear_cache() {
    {
        std::lock_guard lk(g_traits_mu);
        g_traits.clear();
    }
    std::lock_guard lk(g_beside_mu);
    g_browser_beside.clear();
}
}  // namespace bundles_testing

}  // namespace vantle::detection
