#include "platform/desktop_entries.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "platform/linux/interpreters.h"
#include "platform/linux/shell_wrappers.h"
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
// which process the game will be. (`env`, `flatpak run --command=`, a script interpreter
// named with its script and one that runs a module, a jar or a main class are looked
// through instead.)
constexpr std::string_view kLaunchers[] = {
    "fish",  "env",      "flatpak",    "node",       "mono",     "steam",    "xdg-open",
    "gtk-launch", "snap", "sudo",     "pkexec",     "gamemoderun", "prime-run", "mangohud", "lutris", "heroic"};
// Families of them whose names carry a version or a variant.
constexpr std::string_view kLauncherPrefixes[] = {"wine"};

bool is_launcher(std::string_view name) {
    if (std::find(std::begin(kLaunchers), std::end(kLaunchers), name) != std::end(kLaunchers)) return true;
    return std::any_of(std::begin(kLauncherPrefixes), std::end(kLauncherPrefixes),
                       [&](std::string_view p) { return name.starts_with(p); });
}

std::string file_name_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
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

// A script's text is read only this far: a wrapper is a few lines.
constexpr std::size_t kWrapperMax = 64 * 1024;
// How many wrappers of wrappers are followed.
constexpr int kMaxWrapperDepth = 4;

// One scan of the entry folders: its bounds, what it has read so far, and the program
// files it read, each once however many entries name it.
struct EntryScanRun {
    const Clock& clock;
    Clock::MonoTime started;
    EntryScanBounds bounds;
    const ScanGuard& guard;
    std::uint64_t bytes = 0;
    // What was read of each program file, by its real path (`program_text`).
    struct ProgramText {
        std::optional<std::string> text;  // none when it cannot be read
        bool looked = false;
        bool whole = false;  // all of it, or as far as a wrapper is read
    };
    std::map<fs::path, ProgramText> program_texts;
    // What each wrapper's last command runs, by its real path.
    std::map<fs::path, std::optional<ShellCommand>> wrapper_commands;
    // The search path's folders, as written and with links resolved (read once).
    std::optional<std::set<fs::path>> search_folders;

    bool spent() const {
        if (bytes >= bounds.max_bytes) return true;
        return bounds.max_time != std::chrono::nanoseconds::max() && clock.now() - started >= bounds.max_time;
    }
};

// Tells the guard the scan is at `path` before it touches it; false when the path is
// to be left alone.
bool may_touch(const fs::path& path, EntryScanRun& run) {
    for (const auto& avoided : run.guard.avoid)
        if (path_lies_under(path, avoided)) return false;
    if (run.guard.position != nullptr) run.guard.position->at(path);
    return true;
}

// A name looked up in a folder of the search path: the guard is told the folder, so that
// a lookup held there leaves the whole folder alone after it, not only the name it was at
// (every other name looked up there would be held the same way).
bool may_look_in_folder(const fs::path& candidate, EntryScanRun& run) {
    for (const auto& avoided : run.guard.avoid)
        if (path_lies_under(candidate, avoided)) return false;
    if (run.guard.position != nullptr) run.guard.position->at(candidate.parent_path());
    return true;
}

// The program at `path` (told already) with its links resolved, when it is a regular
// file. A link may lead onto another mount: the place it leads to is told before it is
// looked at, and left alone when it is to be.
std::optional<fs::path> real_program(const fs::path& path, EntryScanRun& run) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec || !may_touch(real, run) || !fs::is_regular_file(real, ec) || ec) return std::nullopt;
    return real;
}

// A program file's first bytes, enough to tell a "#!" script from a compiled program,
// whose text is of no use: only a script's is read on.
constexpr std::size_t kProgramHead = 256;

// The text of a program file: a script's whole (up to one byte past the most a wrapper is
// read), a compiled program's first bytes; none when it cannot be read. `as_script` reads
// it whole whatever it starts with (a script an interpreter is given needs no "#!").
const std::optional<std::string>& program_text(const fs::path& real, EntryScanRun& run, bool as_script) {
    auto& known = run.program_texts[real];
    auto read = [&](std::size_t max) {
        auto text = read_file_head(real, max);
        known.text.reset();
        if (!text.ok()) return;
        run.bytes += text->size();
        known.text = std::move(*text);
    };
    if (!known.looked) {
        known.looked = true;
        read(kProgramHead);
        known.whole = !known.text || known.text->size() < kProgramHead;
    }
    if (!known.whole && (as_script || known.text->starts_with("#!"))) {
        read(kWrapperMax + 1);
        known.whole = true;
    }
    return known.text;
}

// Where the programs of one entry are looked for, and what they are listed under.
struct EntryLookup {
    std::string_view search_path;
    std::string display_name;
    std::map<std::string, std::string> shell_known;  // HOME, for a wrapper's words
    EntryScanRun& run;
};

// `word` as a file: a full path, one from `folder`, or (when `bare_on_path`) a bare name
// on the search path.
std::optional<fs::path> locate(const std::string& word, const std::optional<fs::path>& folder, bool bare_on_path,
                               const EntryLookup& lookup) {
    if (word.empty()) return std::nullopt;
    if (word.find('/') == std::string::npos && bare_on_path)
        return program_on_path(word, lookup.search_path,
                               [&](const fs::path& candidate) { return may_look_in_folder(candidate, lookup.run); });
    const fs::path p(word);
    if (p.is_absolute()) return p;
    if (!folder) return std::nullopt;
    return *folder / p;
}

struct ProgramOrder {
    bool operator()(const GameProgram* a, const GameProgram* b) const {
        return std::tie(a->name, a->path, a->script, a->display_name, a->folder, a->runs) <
               std::tie(b->name, b->path, b->script, b->display_name, b->folder, b->runs);
    }
};

void add_program(GameProgram program, std::vector<GameProgram>& out) {
    if (std::find(out.begin(), out.end(), program) == out.end()) out.push_back(std::move(program));
}

void programs_of(const std::vector<std::string>& words, const std::optional<fs::path>& folder, int depth,
                 EntryLookup& lookup, std::vector<GameProgram>& out);

// Folder names that hold many programs, or many games' folders: no game's own.
constexpr std::string_view kSharedFolderNames[] = {"bin",  "sbin", "libexec",      "lib",    "lib32",
                                                   "lib64", "share", "local",      "opt",    "tmp",
                                                   "apps", "applications", "common", "desktop", "downloads",
                                                   "documents", "heroic"};

// A folder of the game's own, all of whose programs are the game's: not a folder of the
// search path, the home folder or one above it, a folder right under the root, nor one
// whose name says it holds many programs or many games ("bin", "share", "Games", "GOG
// Games", "Downloads", a store's "common").
bool own_folder(const fs::path& folder, EntryLookup& lookup) {
    if (!folder.is_absolute()) return false;
    std::size_t depth = 0;
    for (const auto& part : folder.relative_path()) depth += part.empty() ? 0 : 1;
    if (depth < 2) return false;
    std::string name = folder.filename().native();
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name.ends_with("games") ||
        std::find(std::begin(kSharedFolderNames), std::end(kSharedFolderNames), name) != std::end(kSharedFolderNames))
        return false;
    if (auto home = home_dir(); home && path_lies_under(*home, folder)) return false;  // the home folder or above it
    auto& search = lookup.run.search_folders;
    if (!search) {
        search.emplace();
        for (const std::string_view dir : text::split(lookup.search_path, ':')) {
            if (dir.empty() || dir.front() != '/') continue;
            search->insert(fs::path(dir).lexically_normal());
            // A folder on a mount that is to be left alone counts as written.
            if (!may_touch(fs::path(dir), lookup.run)) continue;
            std::error_code ec;
            if (auto real = fs::canonical(fs::path(dir), ec); !ec) search->insert(real);
        }
    }
    return search->count(folder.lexically_normal()) == 0;
}

// The command runs a launcher (`steam`, `xdg-open`, `wine`): the script is followed,
// and its game is elsewhere.
bool runs_a_launcher(const std::optional<ShellCommand>& command) {
    if (!command || command->words.empty()) return false;
    std::size_t at = 0;
    if (file_name_of(command->words[0]) == "env") at = skip_env(command->words, 1);
    return at < command->words.size() && is_launcher(file_name_of(command->words[at]));
}

// A shell script stands for what its last command runs. One that cannot be followed to a
// program (a store's launcher that sources its own library, a command of a variable set
// by what it reads) stands for its own folder when that is its game's.
void follow_wrapper(const fs::path& script, int depth, EntryLookup& lookup, std::vector<GameProgram>& out) {
    if (depth >= kMaxWrapperDepth || !may_touch(script, lookup.run)) return;
    auto [it, fresh] = lookup.run.wrapper_commands.try_emplace(script);
    if (fresh) {
        const auto& text = program_text(script, lookup.run, true);
        if (text && text->size() <= kWrapperMax)
            it->second = last_shell_command(*text, script, lookup.shell_known,
                                            [&](const fs::path& path) { return may_touch(path, lookup.run); });
    }
    const std::size_t before = out.size();
    // The map's entries stay where they are while the scan adds others.
    const auto& command = it->second;
    if (command) programs_of(command->words, command->folder, depth + 1, lookup, out);
    // A script that could not be read (gone, a pipe now) tells nothing of its folder.
    const auto& read = lookup.run.program_texts[script].text;
    if (out.size() == before && read && !runs_a_launcher(command) && own_folder(script.parent_path(), lookup))
        add_program({"", script.parent_path(), false, lookup.display_name, true}, out);
}

// An interpreter that runs no script file but a module, a jar or a main class (`python3
// -m mygame`, `java -jar game.jar`, `java -cp "lib/*" com.example.Main`): its process
// keeps the interpreter's name and says what it runs, which is what the game goes by.
// A jar is named by its path as the process finds it, from the folder the command runs
// in; one that cannot be found adds nothing. True when `command` is such a command line
// (whether or not it added a program).
bool runs_by_target(const std::string& name, const std::vector<std::string>& command,
                    const std::optional<fs::path>& folder, EntryLookup& lookup, const fs::path& interpreter,
                    std::vector<GameProgram>& out) {
    const bool java = name == "java" || name == "javaw";
    if (!java && !is_script_interpreter(name)) return false;
    auto target = run_target(name, command);
    if (!target) return java;
    if (target->jar) {
        const auto located = locate(command[*target->jar], folder, false, lookup);
        if (!located || !may_touch(*located, lookup.run)) return true;
        const auto jar = real_program(*located, lookup.run);
        if (!jar) return true;
        target->text = "-jar " + jar->native();
    }
    add_program({name, interpreter, false, lookup.display_name, false, std::move(target->text)}, out);
    return true;
}

// The programs `words` (a command line, program first) stand for: the program, or the
// script an interpreter runs, and what a shell script's last command runs. At `depth`
// 0 the words are an entry's Exec; below it, a wrapper's command, whose program counts
// only when named by a path (or an interpreter's script is): a bare name there is a
// tool the script uses as often as a game.
void programs_of(const std::vector<std::string>& words, const std::optional<fs::path>& folder, int depth,
                 EntryLookup& lookup, std::vector<GameProgram>& out) {
    std::size_t at = 0;
    if (!words.empty() && file_name_of(words[0]) == "env") at = skip_env(words, 1);
    if (at >= words.size() || words[at].empty()) return;
    const std::string& first = words[at];
    if (depth == 0 && file_name_of(first) == "flatpak") {
        // An exported Flatpak entry names its command; the process runs it from the
        // application's own folder inside the sandbox.
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            if (!words[i].starts_with("--command=")) continue;
            const std::string command = words[i].substr(10);
            const std::string name = file_name_of(command);
            if (name.empty() || is_launcher(name)) return;
            add_program({name, command.front() == '/' ? fs::path(command) : fs::path("/app/bin") / command, false,
                         lookup.display_name},
                        out);
            return;
        }
        return;
    }
    auto found = locate(first, folder, true, lookup);
    if (!found || !may_touch(*found, lookup.run) || ::access(found->c_str(), X_OK) != 0) return;
    auto real = real_program(*found, lookup.run);
    if (!real) return;
    const std::string name = real->filename().native();
    if (name.empty()) return;
    const std::vector<std::string> command(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
    if (runs_by_target(name, command, folder, lookup, *real, out)) return;
    if (is_script_interpreter(name)) {
        // The game is the script the interpreter is given, as its process goes by it
        // (a "#!" script is its own program below).
        const auto at_script = script_argument(name, command);
        if (!at_script) return;
        const auto located = locate(command[*at_script], folder, false, lookup);
        if (!located || !may_touch(*located, lookup.run)) return;
        auto script = real_program(*located, lookup.run);
        if (!script) return;
        add_program({script->filename().native(), *script, true, lookup.display_name}, out);
        if (is_shell(name)) follow_wrapper(*script, depth, lookup, out);
        return;
    }
    if (is_launcher(name) || (depth > 0 && first.find('/') == std::string::npos)) return;
    // A "#!" script stays under its own name: the interpreter's process goes by it. A
    // file this user may read that still gives nothing is no regular file now (a pipe
    // swapped in after the look above): what it is cannot be told. One that may not be
    // read is no script: its interpreter could not read it either.
    const auto& text = program_text(*real, lookup.run, false);
    if (!text && ::access(real->c_str(), R_OK) == 0) return;
    const auto interpreter = text ? shebang_interpreter(*text) : std::nullopt;
    add_program({name, *real, text && text->starts_with("#!"), lookup.display_name}, out);
    if (interpreter && is_shell(*interpreter)) follow_wrapper(*real, depth, lookup, out);
}

// The entry files under `folder`, with their desktop-file ids (the path below the
// folder, `/` turned into `-`).
void collect_entries(const fs::path& folder, const std::string& id_prefix, int depth,
                     std::vector<std::pair<std::string, fs::path>>& out, std::size_t& budget, EntryScanRun& run) {
    if (!may_touch(folder, run)) return;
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
            if (depth + 1 < kMaxDepth) collect_entries(entry, id_prefix + name + "-", depth + 1, out, budget, run);
            continue;
        }
        if (name.size() > 8 && name.ends_with(".desktop")) out.emplace_back(id_prefix + name, entry);
    }
}

// The programs of the game entry in `file`.
std::vector<GameProgram> entry_programs(const fs::path& file, EntryLookup& lookup) {
    std::vector<GameProgram> out;
    auto bytes = read_small_file(file, kEntryMax);
    if (!bytes.ok()) return out;
    lookup.run.bytes += bytes->size();
    const auto entry = parse_desktop_entry(*bytes);
    if (!entry || entry->hidden || entry->type != "Application" || !entry->exec) return out;
    if (std::find(entry->categories.begin(), entry->categories.end(), "Game") == entry->categories.end()) return out;
    const auto words = exec_words(*entry->exec);
    if (!words) return out;
    lookup.display_name = entry->name.value_or(std::string());
    std::optional<fs::path> folder;
    if (entry->path && !entry->path->empty() && entry->path->front() == '/') folder = fs::path(*entry->path);
    programs_of(*words, folder, 0, lookup, out);
    return out;
}

}  // namespace

std::vector<fs::path> desktop_entry_folders() {
    std::vector<fs::path> folders;
    auto add = [&](const fs::path& folder) {
        fs::path normal = folder.lexically_normal();
        if (std::find(folders.begin(), folders.end(), normal) == folders.end()) folders.push_back(std::move(normal));
    };
    if (auto data = user_data_dir()) {
        add(*data / "applications");
        add(*data / "flatpak" / "exports" / "share" / "applications");
    }
    // The data folders in their order of precedence; a relative one is no folder.
    std::vector<fs::path> data_dirs;
    const char* listed = std::getenv("XDG_DATA_DIRS");
    for (const std::string_view dir : text::split(listed != nullptr ? listed : "", ':'))
        if (!dir.empty() && dir.front() == '/') data_dirs.emplace_back(fs::path(dir).lexically_normal());
    if (data_dirs.empty()) data_dirs = {"/usr/local/share", "/usr/share"};
    // Flatpak's profile script lists its system folder; a session started without it
    // still has its games.
    const fs::path flatpak("/var/lib/flatpak/exports/share");
    if (std::none_of(data_dirs.begin(), data_dirs.end(),
                     [&](const fs::path& d) { return (d / "").lexically_normal() == (flatpak / "").lexically_normal(); }))
        add(flatpak / "applications");
    for (const auto& dir : data_dirs) add(dir / "applications");
    return folders;
}

GameProgramScan GameProgramScanner::scan(const std::vector<fs::path>& folders, std::string_view search_path,
                                         const Clock& clock, const EntryScanBounds& bounds, const ScanGuard& guard) {
    EntryScanRun run{clock, clock.now(), bounds, guard, 0, {}, {}, {}};
    EntryLookup lookup{search_path, {}, {}, run};
    if (auto home = home_dir()) lookup.shell_known["HOME"] = home->string();

    // The entry files in order of precedence, the first of each desktop-file id.
    std::vector<fs::path> files;
    std::set<std::string> seen_ids;
    for (const auto& folder : folders) {
        std::vector<std::pair<std::string, fs::path>> entries;
        std::size_t budget = kMaxEntriesPerFolder;
        collect_entries(folder, "", 0, entries, budget, run);
        std::sort(entries.begin(), entries.end());
        for (auto& [id, file] : entries)
            if (seen_ids.insert(id).second) files.push_back(std::move(file));
    }

    // Read from where the last scan stopped, round to it, while the bounds allow (one
    // entry at least, so that every scan gets on).
    std::size_t start = 0;
    if (resume_at_)
        if (auto at = std::find(files.begin(), files.end(), *resume_at_); at != files.end())
            start = static_cast<std::size_t>(at - files.begin());
    std::map<fs::path, std::vector<GameProgram>> found;
    std::size_t read = 0;
    for (; read < files.size(); ++read) {
        if (read > 0 && run.spent()) break;
        const fs::path& file = files[(start + read) % files.size()];
        if (!may_touch(file, run)) continue;
        auto& programs = found[file] = entry_programs(file, lookup);
        if (guard.position != nullptr) guard.position->found(programs);
    }
    GameProgramScan out;
    out.entries = files.size();
    out.left_over = files.size() - read;
    out.bytes = run.bytes;
    resume_at_.reset();
    if (out.left_over > 0) resume_at_ = files[(start + read) % files.size()];
    // An entry left over keeps what the scan before found in it.
    for (const auto& file : files)
        if (auto kept = kept_.find(file); kept != kept_.end() && !found.count(file))
            found[file] = std::move(kept->second);
    kept_ = std::move(found);
    // Each program once (thousands of entries may name the same ones).
    std::set<const GameProgram*, ProgramOrder> listed;
    for (const auto& file : files)
        if (auto programs = kept_.find(file); programs != kept_.end())
            for (const auto& program : programs->second)
                if (listed.insert(&program).second) out.programs.push_back(program);
    return out;
}

void ScanPosition::at(const fs::path& path) {
    std::lock_guard lk(mu_);
    path_ = path;
}

void ScanPosition::found(const std::vector<GameProgram>& programs) {
    std::lock_guard lk(mu_);
    for (const auto& program : programs)
        if (std::find(found_.begin(), found_.end(), program) == found_.end()) found_.push_back(program);
}

std::vector<GameProgram> ScanPosition::found_so_far() const {
    std::lock_guard lk(mu_);
    return found_;
}

std::optional<fs::path> ScanPosition::where() const {
    std::lock_guard lk(mu_);
    return path_;
}

bool path_lies_under(const fs::path& path, const fs::path& root) {
    const fs::path p_normal = path.lexically_normal(), r_normal = root.lexically_normal();
    auto r = r_normal.begin(), p = p_normal.begin();
    for (; r != r_normal.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == r_normal.end()) return true;  // a "/" at the end
        if (p == p_normal.end() || *r != *p) return false;
    }
    return true;
}

fs::path held_path_root(const fs::path& path, const std::vector<fs::path>& own_folders) {
    // The mount points, from the table: "36 35 98:0 /root /mnt/point rw,… - type source
    // opts", the fifth field with its spaces and other bytes written as octal escapes.
    std::vector<fs::path> mounts;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::size_t at = 0;
        for (int field = 0; field < 4 && at != std::string::npos; ++field) {
            at = line.find(' ', at);
            if (at != std::string::npos) ++at;
        }
        if (at == std::string::npos) continue;
        const std::string escaped = line.substr(at, line.find(' ', at) - at);
        std::string point;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            const auto octal = [&](std::size_t k) { return escaped[k] >= '0' && escaped[k] <= '7'; };
            if (escaped[i] == '\\' && i + 3 < escaped.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
                i += 3;
                continue;
            }
            point += escaped[i];
        }
        fs::path mount(point);
        if (mount.is_absolute()) mounts.push_back(std::move(mount));
    }
    // The mount that holds a path: the deepest one it lies under.
    const auto mount_of = [&](const fs::path& p) {
        fs::path best("/");
        for (const auto& mount : mounts)
            if (path_lies_under(p, mount) &&
                std::distance(mount.begin(), mount.end()) > std::distance(best.begin(), best.end()))
                best = mount;
        return best;
    };
    const fs::path normal = path.lexically_normal();
    const fs::path held = mount_of(normal);
    // A call held on the mount of another of the scan's own folders (a link in one of
    // them that leads elsewhere, a hung read in its corner) says nothing of the rest of
    // that mount: leaving all of it would leave that folder too. One held in the only
    // own folder of its mount (or under it), or on a mount that holds none, leaves the
    // mount: everything on it is held the same way.
    if (held == fs::path("/") || std::any_of(own_folders.begin(), own_folders.end(), [&](const fs::path& f) {
            return mount_of(f) == held && !path_lies_under(normal, f);
        }))
        return normal;
    return held;
}

std::vector<GameProgram> game_programs(const std::vector<fs::path>& folders, std::string_view search_path) {
    return GameProgramScanner().scan(folders, search_path, *system_clock(), EntryScanBounds{}).programs;
}

}  // namespace vantle::platform
