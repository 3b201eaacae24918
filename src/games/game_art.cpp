/*
 * Finds art files for game names and keeps track of the games already logged as having none.
 * `handle_game_art_for` lists the folder once, runs `game_art_image` for names that have no
 * picture but a known program, and then answers from the listing. Names and files meet through
 * `icon_file_stem`, so lookups must use the stem and not the plain name.
 */
#include "games/game_art.h"

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "core/folders.h"
#include "core/log.h"
#include "util/text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// `mu` guards `names`, which holds game names as given, not stems.
struct ArtLogged {
    std::mutex mu;
    std::set<std::string> names;
};
ArtLogged& art_logged() {
    static ArtLogged s;
    return s;
}

}  // namespace

// Stem (as written) → path of every file with that extension (any letter case) in the
// folder itself; names that are not UTF-8 are passed over.
std::map<std::string, std::string> picture_listing(const std::optional<fs::path>& dir, std::string_view extension) {
    std::map<std::string, std::string> out;
    if (!dir) return out;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    // An unreadable folder gives an empty map, and an error midway keeps the entries found so far.
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (!text::is_valid_utf8(name) || !text::iequals_ascii(p.extension().string(), extension)) continue;
        // `emplace` keeps the first entry, so of "a.jpg" and "a.JPG" the one listed first wins,
        // and directory order is unspecified.
        out.emplace(p.stem().string(), text::lossy_utf8(p.string()));
    }
    return out;
}

std::optional<fs::path> art_dir() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "art";
}

PathPairs handle_game_art_for(const std::vector<std::string>& names, const CustomGameList& custom_games) {
    const auto dir = art_dir();
    auto listing = picture_listing(dir, ".jpg");
    std::vector<std::string> without;
    for (const auto& n : names)
        if (!listing.count(icon_file_stem(n))) without.push_back(n);
    if (!without.empty()) {
        // The program paths are gathered only when some name lacks a picture.
        const auto programs = known_program_paths(custom_games);
        bool found = false;
        for (const auto& n : without)
            if (auto it = programs.find(n); it != programs.end()) {
                game_art_image(n, it->second);
                found = true;
            }
        // Lists again after the store-art step, so a file that has appeared since the first
        // listing is served.
        if (found) listing = picture_listing(dir, ".jpg");
    }
    PathPairs pairs;
    // Answers follow the order of the request. Names without a picture are left out, and a
    // repeated name is answered each time.
    for (const auto& n : names)
        if (auto it = listing.find(icon_file_stem(n)); it != listing.end()) pairs.emplace_back(n, it->second);
    return pairs;
}

void game_art_image(const std::string& name, const std::optional<std::string>& exe_path) {
    const auto dir = art_dir();
    if (!dir) return;
    struct stat st{};
    if (::stat((*dir / (icon_file_stem(name) + ".jpg")).c_str(), &st) == 0) return;
    // Returns before the name is recorded, so a later call that knows the path can still log it.
    if (!exe_path) return;
    bool first = false;
    {
        std::lock_guard lk(art_logged().mu);
        // `second` is true just for the first insertion, and the log is written after the lock is
        // released.
        first = art_logged().names.insert(name).second;
    }
    if (first) write_log_line("art: no store artwork for " + name);
}

std::uint64_t game_art_dir_helper() {
    {
        // Done before the folder is looked up, so the names are forgotten even when there is no
        // art folder.
        std::lock_guard lk(art_logged().mu);
        art_logged().names.clear();
    }
    const auto dir = art_dir();
    if (!dir) return 0;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return 0;
    std::uint64_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (!text::iequals_ascii(it->path().extension().string(), ".jpg")) continue;
        std::error_code rm;
        // A file that cannot be deleted is not counted, and the loop goes on to the next.
        if (fs::remove(it->path(), rm)) ++removed;
    }
    return removed;
}

}  // namespace vantle::games
