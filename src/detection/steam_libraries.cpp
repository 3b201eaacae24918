/*
 * Finds Steam's library folders and an app's install folder by scanning Valve's text files line by
 * line, without tracking their nesting. Candidate roots come from environment variables and the
 * home folder; each root's libraryfolders.vdf then adds further libraries, with path_match_key
 * deciding what counts as a repeat. The install folder is put together from a library's app
 * manifest, read through the same line scanner. A file that cannot be read adds nothing and is not
 * reported.
 */
#include "detection/steam_libraries.h"

#include <algorithm>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// Manifests and library lists are a few KiB; anything this large is not one.
constexpr std::size_t kSteamTextMax = 8u << 20;

// A failed read and bytes that are not UTF-8 both give none, so callers have one case to handle.
std::optional<std::string> read_utf8_text(const fs::path& p) {
    auto bytes = read_small_file(p, kSteamTextMax);
    if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return std::move(*bytes);
}

// Lines split at line feeds, a carriage return before one dropped, leading white space
// removed.
template <class F>
void for_each_vdf_line(std::string_view text, F&& f) {
    // `f` returns false to stop early. The `<=` lets empty text, or text ending in a line feed,
    // still yield a last empty line; `last` then ends the loop. A carriage return at the very end,
    // with no line feed after it, stays: "a\r\nb\r" gives "a" and "b\r".
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(text::trim_start(line))) return;
        if (last) return;
        start = end + 1;
    }
}

// The text between the first two double quotes of `rest`.
std::optional<std::string_view> first_quoted(std::string_view rest) {
    // Escapes are not interpreted here: backslashes come back as written, and a quote after a
    // backslash still ends the value.
    const std::size_t open = rest.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = rest.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return rest.substr(open + 1, close - open - 1);
}

// Turns `D:\\Games` into `D:\Games`. Pairs are taken from the left, so three backslashes become
// two; other escapes pass through unchanged.
std::string undouble_backslashes(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        out += v[i];
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
    }
    return out;
}

// Goes through the whole text, since each library has a path line of its own. The key is matched
// with its exact case, unlike in vdf_quoted_value.
std::vector<std::string> libraries_listed(std::string_view vdf) {
    std::vector<std::string> out;
    for_each_vdf_line(vdf, [&](std::string_view line) {
        constexpr std::string_view kPath = "\"path\"";
        if (line.substr(0, kPath.size()) == kPath)
            if (auto v = first_quoted(line.substr(kPath.size()))) out.push_back(undouble_backslashes(*v));
        return true;
    });
    return out;
}

// Gives a candidate without checking that the folder exists.
std::optional<fs::path> program_files_steam(const char* var) {
    const char* v = std::getenv(var);
    if (!v || !text::is_valid_utf8(v)) return std::nullopt;
    return fs::path(v) / "Steam";
}

// Keeps the first spelling of a path and stores the path itself, not its key.
void add_unique(std::vector<fs::path>& out, const fs::path& p) {
    const std::string key = path_match_key(p);
    for (const auto& have : out)
        if (path_match_key(have) == key) return;
    out.push_back(p);
}

}  // namespace

// `C:/Games/Foo` becomes `c:\games\foo`. The key serves for comparison and not for opening files,
// as the original spelling is lost.
std::string path_match_key(const fs::path& path) {
    std::string key = text::lossy_utf8(path.native());
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
    }
    return key;
}

// The quotes in the needle keep a key from matching a longer one that begins the same way. The
// search for the value starts after the needle, or the key itself would be found. Backslashes in
// the result are still doubled as in the file.
std::optional<std::string> vdf_quoted_value(std::string_view text, std::string_view key) {
    std::string needle;
    needle.reserve(key.size() + 2);
    needle += '"';
    needle += key;
    needle += '"';
    std::optional<std::string> value;
    for_each_vdf_line(text, [&](std::string_view line) {
        if (!text::starts_with_ascii_ci(line, needle)) return true;
        if (auto v = first_quoted(line.substr(needle.size()))) value = std::string(*v);
        return false;  // the first matching line decides
    });
    return value;
}

std::vector<fs::path> steam_library_folders() {
    std::vector<fs::path> roots;
    if (auto p = program_files_steam("ProgramFiles(x86)")) roots.push_back(*p);
    if (auto p = program_files_steam("ProgramFiles")) roots.push_back(*p);
    if (auto home = platform::home_dir()) {
        // Where Steam lives on Linux: its own folder, the links Debian's and Valve's
        // installers make to it, and the Flatpak's. Each counts once, by where it leads.
        std::vector<fs::path> seen;
        for (const fs::path& root : {*home / ".steam" / "steam", *home / ".local" / "share" / "Steam",
                                     *home / ".steam" / "debian-installation",
                                     *home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"}) {
            std::error_code ec;
            if (!fs::is_directory(root / "steamapps", ec)) continue;
            const fs::path resolved = fs::canonical(root, ec);
            // The error is tested first, because a failed canonical call leaves no usable path to
            // compare.
            if (ec || std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
            seen.push_back(resolved);
            roots.push_back(resolved);
        }
    }
    std::vector<fs::path> out;
    for (const auto& root : roots) {
        // The root goes in before its libraries, so a list that names the root again adds nothing,
        // and a root whose list cannot be read still counts.
        add_unique(out, root);
        auto vdf = read_utf8_text(root / "steamapps" / "libraryfolders.vdf");
        if (!vdf) continue;
        for (const auto& lib : libraries_listed(*vdf)) add_unique(out, fs::path(lib));
    }
    return out;
}

// For app 10 in library `L` this reads `L/steamapps/appmanifest_10.acf`. A result does not mean
// that the folder exists, only that the manifest could be read.
std::optional<fs::path> steam_app_install_dir(const fs::path& library_folder, std::uint32_t app_id,
                                              std::string_view fallback_folder_name) {
    auto manifest = read_utf8_text(library_folder / "steamapps" / ("appmanifest_" + std::to_string(app_id) + ".acf"));
    if (!manifest) return std::nullopt;
    const std::string name = vdf_quoted_value(*manifest, "installdir").value_or(std::string(fallback_folder_name));
    return library_folder / "steamapps" / "common" / name;
}

}  // namespace vantle
