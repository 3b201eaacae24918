/*
 * Keeps one PNG per game under the icons folder and answers which picture belongs to which name.
 * File names come from the display name through one stem rule, so a stored picture is found again
 * without an index. A chosen picture is size-checked, decoded and redrawn in the common form
 * before anything is written. A request for icons lists the folder, gives each new name to the
 * executable step once, then resolves every name against the files present.
 */
#include "games/game_icons.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>

#include "core/folders.h"
#include "core/log.h"
#include "detection/installed_apps.h"
#include "detection/names.h"
#include "games/game_art.h"
#include "image/decode.h"
#include "image/png.h"
#include "image/resample.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/siphash.h"
#include "util/text.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// Bound for both sides of a scaled picture; the centring offsets are unsigned and would wrap if a
// side went over it.
constexpr std::uint32_t kIconSide = 128;

// Names are added and never taken out, so one name reaches the executable step at most once while
// the program runs. They are kept as given, not as stems, so two spellings of one stem count
// apart.
struct TriedNames {
    std::mutex mu;
    std::set<std::string> names;
};
TriedNames& tried_names() {
    static TriedNames s;
    return s;
}

// stat follows links, so a link to a regular file counts. A failure of any kind reads as "no
// file".
bool icon_is_regular_file(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// A path may hold bytes that are not UTF-8, which a JSON string cannot carry, hence the lossy
// conversion.
json::Json path_pairs_json(const PathPairs& pairs) {
    json::Json out = json::Json::array();
    for (const auto& [name, path] : pairs) out.push_back(json::Json::array({name, text::lossy_utf8(path)}));
    return out;
}

std::optional<fs::path> icons_dir() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "icons";
}

// The result holds only a-z, 0-9 and "-", so no "/" or "." of a name reaches a path built from it.
// Different names can share one file: "Half-Life" and "half life" both give "half-life".
std::string icon_file_stem(std::string_view name) {
    std::string out;
    for (char32_t c : text::to_u32(text::lossy_utf8(name))) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')
            out.push_back(static_cast<char>(c));
        else if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (c == ' ' || c == '.' || c == '_')
            out.push_back('-');
    }
    // Only the ends are trimmed; inner runs stay, so "A. B" gives "a--b". What is kept is ASCII,
    // so the cut at 64 bytes cannot split a character.
    const std::size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return "game";
    out = out.substr(first, out.find_last_not_of('-') - first + 1);
    if (out.size() > 64) out.resize(64);
    return out;
}

// Paths that differ only in ASCII case get the same key. Zero padding keeps the length fixed: a
// hash of 0x2a becomes "000000000000002a".
std::string process_icon_key(std::string_view exe_path) {
    std::string bytes = text::ascii_lower(exe_path);
    bytes.push_back('\xff');
    return fmt::format("{:016x}", siphash13(0, 0, bytes));
}

std::optional<std::string> normalize_icon_image(std::string_view bytes) {
    auto decoded = image::decode_by_content(bytes, image::DecodeLimits{});
    // An empty side is refused here, before the divisions by width and height below.
    if (!decoded.ok() || decoded->width == 0 || decoded->height == 0) return std::nullopt;
    image::Image picture = image::to_rgba8(*decoded);
    const std::uint32_t w = picture.width, h = picture.height;
    std::uint32_t nw = w, nh = h;
    if (w != kIconSide || h != kIconSide) {
        // The smaller ratio makes both sides fit: 1920 × 1080 gives 128/1920, so 128 × 72. Small
        // pictures grow by the same rule. A very thin one, such as 2000 × 4, would round to a
        // height of 0 and is held at 1.
        const double factor = std::min(double(kIconSide) / w, double(kIconSide) / h);
        nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(w * factor)));
        nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(h * factor)));
        nw = std::min(nw, kIconSide);
        nh = std::min(nh, kIconSide);
        picture = image::resize_lanczos3(picture, nw, nh);
    }
    // Over a fully transparent canvas, source-over leaves each source pixel as it is.
    image::Image canvas = image::blank_image(kIconSide, kIconSide, 4);
    // A height of 72 leaves 28 rows above and below. With an odd remainder the extra row or column
    // falls at the bottom or right.
    const std::uint32_t x0 = (kIconSide - nw) / 2, y0 = (kIconSide - nh) / 2;
    // Source rows are nw pixels wide and canvas rows 128, so the picture is copied row by row,
    // four bytes a pixel.
    for (std::uint32_t y = 0; y < nh; ++y)
        std::memcpy(canvas.pixels.data() + ((y0 + y) * kIconSide + x0) * 4, picture.pixels.data() + y * nw * 4,
                    std::size_t(nw) * 4);
    auto png = image::encode_png(canvas);
    if (!png.ok()) return std::nullopt;
    return std::move(png).value();
}

std::map<std::string, std::string> known_program_paths(const CustomGameList& custom_games) {
    std::vector<std::string> candidates;
    // An entry without a separator is a bare process name, with no path to look up on disk.
    for (const auto& g : custom_games)
        for (const auto& exe : g.executables)
            if (exe.find('/') != std::string::npos || exe.find('\\') != std::string::npos) candidates.push_back(exe);
    for (const auto& app : detection::installed_apps_cached()) candidates.push_back(app.path);
    std::map<std::string, std::string> map;
    for (const auto& c : candidates) {
        // Paths that are gone are dropped before they can claim a name, so a stale custom entry
        // does not hide an installed program of the same name.
        if (!icon_is_regular_file(c)) continue;
        const fs::path path(c);
        const std::string name = detection::known_game_name(text::ascii_lower(path.filename().string()), path, {},
                                                            custom_games);
        // emplace leaves an existing entry alone, which puts custom games, listed first, ahead of
        // installed ones.
        map.emplace(name, c);
    }
    return map;
}

void save_running_app_icon(const std::string& name, const std::optional<std::string>& exe_path) {
    const auto dir = icons_dir();
    if (!dir) return;
    struct stat st{};
    if (::stat((*dir / (icon_file_stem(name) + ".png")).c_str(), &st) == 0) return;
    if (!exe_path) {
        write_log_line(fmt::format("icons: no exe path for {}, cannot read an icon", name));
        return;
    }
    write_log_line(fmt::format("icons: no icon resource in {} for {}", *exe_path, name));
}

GameIconsAnswer handle_game_icons_for(const std::vector<std::string>& names, const CustomGameList& custom_games) {
    const auto dir = icons_dir();
    auto listing = picture_listing(dir, ".png");
    std::vector<std::string> first_time;
    for (const auto& n : names) {
        if (listing.count(icon_file_stem(n))) continue;
        // The lock covers only the insertion; the scan of programs below runs without it. insert
        // reports true for just one caller per name.
        std::lock_guard lk(tried_names().mu);
        if (tried_names().names.insert(n).second) first_time.push_back(n);
    }
    // The scan checks many files, so it runs only when a new name turned up. The listing is read
    // again afterwards to take in any picture that step added.
    if (!first_time.empty()) {
        const auto programs = known_program_paths(custom_games);
        for (const auto& n : first_time)
            if (auto it = programs.find(n); it != programs.end()) save_running_app_icon(n, it->second);
        listing = picture_listing(dir, ".png");
    }
    GameIconsAnswer answer;
    for (const auto& n : names) {
        const std::string stem = icon_file_stem(n);
        std::optional<std::string> found;
        if (dir && icon_is_regular_file(*dir / "custom" / (stem + ".png")))
            found = (*dir / "custom" / (stem + ".png")).string();
        else if (auto it = listing.find(stem); it != listing.end())
            found = it->second;
        else if (dir && icon_is_regular_file(*dir / "site" / (stem + ".png")))
            found = (*dir / "site" / (stem + ".png")).string();
        // Each requested name lands in exactly one of the two lists.
        if (found)
            answer.pairs.emplace_back(n, *found);
        else
            answer.missing.push_back(n);
    }
    return answer;
}

// Paths without a stored icon are simply absent from the answer, so it can be shorter than the
// request.
PathPairs handle_process_icons(const std::vector<std::string>& paths) {
    PathPairs pairs;
    const auto dir = icons_dir();
    if (!dir) return pairs;
    std::error_code ec;
    fs::create_directories(*dir / "proc", ec);
    if (ec) return pairs;
    for (const auto& p : paths) {
        const fs::path icon = *dir / "proc" / (process_icon_key(p) + ".png");
        struct stat st{};
        if (::stat(icon.c_str(), &st) == 0) pairs.emplace_back(p, icon.string());
    }
    return pairs;
}

Result<std::string> handle_set_game_icon(const std::string& game, const std::string& path) {
    if (path.empty()) return Err("No file chosen.");
    // A blank name is refused here because icon_file_stem would turn it into "game".
    if (text::trim(text::lossy_utf8(game)).empty()) return Err("No game to set an icon for.");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return Err("Couldn't read that file: " + errno_text(errno));
    if (static_cast<std::uint64_t>(st.st_size) > kIconFileMaxBytes)
        return Err("That file is too big for an icon. Pick one under 8 MB.");
    // The read has its own limit because the file can grow after the stat. The comparison below
    // depends on the exact error text of read_small_file; if that changes, the user gets the
    // general sentence instead.
    auto bytes = read_small_file(path, kIconFileMaxBytes);
    if (!bytes.ok()) {
        if (bytes.error() == "file is too large") return Err("That file is too big for an icon. Pick one under 8 MB.");
        return Err("Couldn't read that file: " + bytes.error());
    }
    // Conversion comes before any write, so a refused file leaves an earlier custom icon in place.
    const auto png = normalize_icon_image(*bytes);
    if (!png) return Err("Vantle could not read that file as a picture. Use a .png, .jpg or .ico file.");
    const auto dir = icons_dir();
    if (!dir) return Err("No folder for icons.");
    std::error_code ec;
    fs::create_directories(*dir / "custom", ec);
    if (ec) return Err(errno_text(ec.value()));
    const fs::path target = *dir / "custom" / (icon_file_stem(game) + ".png");
    if (auto w = write_file_atomic(target, *png, 0644); !w.ok()) return Err("Couldn't save the icon: " + w.error());
    write_log_line(fmt::format("icons: {} has an icon chosen by hand", game));
    return text::lossy_utf8(target.string());
}

// False covers both "there was no custom icon" and a failed deletion.
bool handle_clear_game_icon(const std::string& game) {
    const auto dir = icons_dir();
    if (!dir) return false;
    return ::unlink((*dir / "custom" / (icon_file_stem(game) + ".png")).c_str()) == 0;
}

std::uint64_t handle_debug_clear_icon_cache() {
    const auto dir = icons_dir();
    if (!dir) return 0;
    std::error_code ec;
    fs::directory_iterator it(*dir, ec);
    if (ec) return 0;
    // Paths are gathered first and deleted later, so the folder does not change under the
    // iterator. The walk does not descend, so `custom/`, `site/` and `proc/` keep their files.
    std::vector<fs::path> icons;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (text::iequals_ascii(it->path().extension().string(), ".png")) icons.push_back(it->path());
    }
    std::uint64_t removed = 0;
    // symlink_status does not follow links: a link named like an icon is removed itself and its
    // target stays. Failed removals are not counted.
    for (const auto& p : icons) {
        std::error_code rm;
        // A folder named like an icon is not an icon file.
        if (!fs::is_directory(fs::symlink_status(p, rm)) && fs::remove(p, rm)) ++removed;
    }
    return removed + game_art_dir_helper();
}

}  // namespace vantle::games
