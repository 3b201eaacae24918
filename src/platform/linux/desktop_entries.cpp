#include "platform/desktop_entries.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/linux/interpreters.h"
#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::platform {

namespace fs = std::filesystem;

namespace {

// Entry files are a few kilobytes (translations make some larger); anything far larger
// is not one.
constexpr std::size_t kEntryMax = 1u << 20;
// Bounds on a walk of one folder: how deep it goes and how many entries it reads.
constexpr int kMaxDepth = 3;
constexpr std::size_t kMaxEntriesPerFolder = 8192;

// Programs that start another program: an entry naming one of them says nothing about
// which process the game will be. (`env`, `flatpak run --command=` and a script
// interpreter named with its script are looked through instead.)
constexpr std::string_view kLaunchers[] = {
    "fish",  "env",      "flatpak",    "node",       "java",  "mono",     "steam",    "xdg-open",
    "gtk-launch", "snap", "sudo",     "pkexec",     "gamemoderun", "prime-run", "mangohud", "lutris", "heroic"};
// Families of them whose names carry a version or a variant.
constexpr std::string_view kLauncherPrefixes[] = {"wine"};

bool is_launcher(std::string_view name) {
    if (std::find(std::begin(kLaunchers), std::end(kLaunchers), name) != std::end(kLaunchers)) return true;
    return std::any_of(std::begin(kLauncherPrefixes), std::end(kLauncherPrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

// The general escapes of a string value.
std::string unescape_value(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        switch (v[++i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default:
                out += '\\';
                out += v[i];
        }
    }
    return out;
}

// A list value: items end at unescaped semicolons (`\;` stands for one).
std::vector<std::string> list_value(std::string_view v) {
    std::vector<std::string> items;
    std::string raw;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == ';') {
            raw += ';';
            ++i;
        } else if (v[i] == ';') {
            if (!raw.empty()) items.push_back(unescape_value(raw));
            raw.clear();
        } else {
            raw += v[i];
        }
    }
    if (!raw.empty()) items.push_back(unescape_value(raw));
    return items;
}

std::string file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The program at `path` with its links resolved, when it is a regular file.
std::optional<fs::path> real_program(const fs::path& path) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec) || ec) return std::nullopt;
    return real;
}

// The words after `env`'s options and variable settings.
std::size_t skip_env(const std::vector<std::string>& words, std::size_t at) {
    while (at < words.size()) {
        const std::string& w = words[at];
        if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
            at += 2;
        } else if (w.starts_with('-') || w.find('=') != std::string::npos) {
            ++at;
        } else {
            break;
        }
    }
    return at;
}

std::optional<GameProgram> program_of(const std::vector<std::string>& words, std::string_view search_path) {
    std::size_t at = 0;
    if (!words.empty() && file_name_of(words[0]) == "env") at = skip_env(words, 1);
    if (at >= words.size() || words[at].empty()) return std::nullopt;
    const std::string& first = words[at];
    if (file_name_of(first) == "flatpak") {
        // An exported Flatpak entry names its command; the process runs it from the
        // application's own folder inside the sandbox.
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            if (!words[i].starts_with("--command=")) continue;
            const std::string command = words[i].substr(10);
            const std::string name = file_name_of(command);
            if (name.empty() || is_launcher(name)) return std::nullopt;
            return GameProgram{name, command.front() == '/' ? fs::path(command) : fs::path("/app/bin") / command};
        }
        return std::nullopt;
    }
    std::optional<fs::path> found;
    if (first.find('/') == std::string::npos) {
        found = program_on_path(first, search_path);
    } else if (first.front() == '/' && ::access(first.c_str(), X_OK) == 0) {
        found = fs::path(first);
    }
    if (!found) return std::nullopt;
    auto real = real_program(*found);
    if (!real) return std::nullopt;
    const std::string name = real->filename().native();
    if (name.empty()) return std::nullopt;
    if (is_script_interpreter(name)) {
        // The game is the script the interpreter is given, as its process goes by it
        // (a "#!" script is its own program below). Only a script named by its full
        // path can be found.
        const std::vector<std::string> command(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
        const auto script = script_argument(name, command);
        if (!script || command[*script].front() != '/') return std::nullopt;
        auto real_script = real_program(command[*script]);
        if (!real_script) return std::nullopt;
        return GameProgram{real_script->filename().native(), *real_script};
    }
    // A "#!" script stays under its own name: the interpreter's process goes by it.
    if (is_launcher(name)) return std::nullopt;
    return GameProgram{name, *real};
}

// The entry files under `folder`, with their desktop-file ids (the path below the
// folder, `/` turned into `-`).
void collect_entries(const fs::path& folder, const std::string& id_prefix, int depth,
                     std::vector<std::pair<std::string, fs::path>>& out, std::size_t& budget) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec || budget == 0) return;
        --budget;
        const fs::path& entry = it->path();
        const std::string name = entry.filename().native();
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
            if (depth + 1 < kMaxDepth) collect_entries(entry, id_prefix + name + "-", depth + 1, out, budget);
            continue;
        }
        if (name.size() > 8 && name.ends_with(".desktop")) out.emplace_back(id_prefix + name, entry);
    }
}

}  // namespace

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text) {
    DesktopEntry e;
    bool found = false, inside = false;
    bool have_type = false, have_categories = false, have_hidden = false;
    for (std::string_view line : text::split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view t = text::trim(line);
        if (t.empty() || t.front() == '#') continue;
        if (t.front() == '[') {
            inside = t == "[Desktop Entry]";
            found = found || inside;
            continue;
        }
        if (!inside) continue;
        const auto eq = t.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = text::trim(t.substr(0, eq));
        const std::string_view value = text::trim_start(t.substr(eq + 1));
        if (key == "Type" && !have_type) {
            e.type = unescape_value(value);
            have_type = true;
        } else if (key == "Categories" && !have_categories) {
            e.categories = list_value(value);
            have_categories = true;
        } else if (key == "Exec" && !e.exec) {
            e.exec = unescape_value(value);
        } else if (key == "Hidden" && !have_hidden) {
            e.hidden = value == "true";
            have_hidden = true;
        }
    }
    if (!found) return std::nullopt;
    return e;
}

std::optional<std::vector<std::string>> exec_words(std::string_view exec) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false, only_codes = false;
    auto end_word = [&] {
        // A word that was nothing but field codes goes with them.
        if (in_word && !(only_codes && word.empty())) words.push_back(word);
        word.clear();
        in_word = quoted = only_codes = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
                only_codes = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                word += exec[++i];
            } else {
                word += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            end_word();
            continue;
        }
        if (!in_word) only_codes = true;
        in_word = true;
        if (c == '"') {
            quoted = true;
            only_codes = false;
        } else if (c == '%' && i + 1 < exec.size()) {
            if (exec[i + 1] == '%') {
                word += '%';
                only_codes = false;
            }
            ++i;  // a field code stands for the files or links launched with; none here
        } else {
            word += c;
            only_codes = false;
        }
    }
    if (quoted) return std::nullopt;
    end_word();
    return words;
}

std::vector<fs::path> desktop_entry_folders() {
    std::vector<fs::path> folders;
    if (auto data = user_data_dir()) {
        folders.push_back(*data / "applications");
        folders.push_back(*data / "flatpak" / "exports" / "share" / "applications");
    }
    folders.emplace_back("/var/lib/flatpak/exports/share/applications");
    folders.emplace_back("/usr/local/share/applications");
    folders.emplace_back("/usr/share/applications");
    return folders;
}

std::vector<GameProgram> game_programs(const std::vector<fs::path>& folders, std::string_view search_path) {
    std::vector<GameProgram> out;
    std::set<std::string> seen_ids;
    for (const auto& folder : folders) {
        std::vector<std::pair<std::string, fs::path>> entries;
        std::size_t budget = kMaxEntriesPerFolder;
        collect_entries(folder, "", 0, entries, budget);
        std::sort(entries.begin(), entries.end());
        for (const auto& [id, file] : entries) {
            if (!seen_ids.insert(id).second) continue;
            // Read only regular files (a pipe named like an entry would never end).
            std::error_code ec;
            if (!fs::is_regular_file(file, ec)) continue;
            auto bytes = read_small_file(file, kEntryMax);
            if (!bytes.ok()) continue;
            const auto entry = parse_desktop_entry(*bytes);
            if (!entry || entry->hidden || entry->type != "Application" || !entry->exec) continue;
            if (std::find(entry->categories.begin(), entry->categories.end(), "Game") == entry->categories.end())
                continue;
            const auto words = exec_words(*entry->exec);
            if (!words) continue;
            auto program = program_of(*words, search_path);
            if (program && std::find(out.begin(), out.end(), *program) == out.end()) out.push_back(std::move(*program));
        }
    }
    return out;
}

}  // namespace vantle::platform
