/*
 * Finds clips that other recorders left on disk and keeps the record of those already imported.
 * import_walk_plan turns a source and a folder into a depth limit and a name rule, and
 * walk_import_folder applies both while it collects ImportFile entries. import_key makes a string
 * from such an entry, which is looked up in the set loaded from imports.json to tell new clips
 * from known ones. The scan functions only count and report; the import job runs the same plan,
 * walk and key on the picked folders, so a change here affects both.
 */
#include "library/import_scan.h"

#include <algorithm>
#include <array>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/folders.h"
#include "detection/steam_libraries.h"
#include "json/writer.h"
#include "library/clip_paths.h"
#include "library/game_names.h"
#include "library/screenshots.h"
#include "library/unicode_lower.h"
#include "platform/disk_space.h"
#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

bool import_digit(char c) { return c >= '0' && c <= '9'; }

// The extension after the last full stop, ASCII lower-cased; none for a name whose only
// full stop leads it, for "..", and for an extension that is not UTF-8.
std::optional<std::string> import_lower_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view ext = name.substr(dot + 1);
    if (!text::is_valid_utf8(ext)) return std::nullopt;
    return text::ascii_lower(ext);
}

// A stem that is not UTF-8 comes back empty: accept_any_name still takes such a file, while the
// rules that look for a pattern refuse it.
std::string import_stem(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
    return text::is_valid_utf8(stem) ? std::string(stem) : std::string();
}

// Links are not followed, so a link has its own times. Not every file system records a birth time,
// hence the test of the returned mask.
std::int64_t import_file_time(const fs::path& p) {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
        const bool b = sx.stx_mask & STATX_BTIME, m = sx.stx_mask & STATX_MTIME;
        // A copied file is usually born later than it was last written, so the earlier of the two
        // is nearer to the recording.
        if (b && m) return std::min<std::int64_t>(sx.stx_btime.tv_sec, sx.stx_mtime.tv_sec);
        if (b) return sx.stx_btime.tv_sec;
        if (m) return sx.stx_mtime.tv_sec;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(now_wall().time_since_epoch()).count();
}

// Adds up the direct entries only: a subfolder counts with its own entry size, not its contents,
// and an entry that cannot be read adds nothing.
std::uint64_t import_folder_size(const fs::path& folder) {
    std::uint64_t sum = 0;
    for (const std::string& n : folder_entry_names(folder, nullptr)) {
        struct stat st {};
        if (::lstat((folder / n).c_str(), &st) == 0) sum += static_cast<std::uint64_t>(st.st_size);
    }
    return sum;
}

}  // namespace

std::string_view import_source_label(ImportSource source) {
    // Indexed by the enum's value, so the order must match ImportSource and a new source needs its
    // label at the same position.
    static constexpr std::array<std::string_view, 9> kLabels{
        "Medal", "NVIDIA ShadowPlay", "OBS", "Xbox Game Bar", "Outplayed", "Steam", "Discord",
        "GPU Screen Recorder", "Folder"};
    return kLabels[static_cast<std::size_t>(source)];
}

bool accept_any_name(std::string_view) { return true; }

// Offset of the first "dddd-dd-dd" or "dddd.dd.dd", with the same separator twice; "Game
// 2024.05.01" gives 5. Only digits are checked, not month or day ranges.
std::optional<std::size_t> find_name_date(std::string_view t) {
    for (std::size_t p = 0; p + 10 <= t.size(); ++p) {
        // A date may not start inside a longer number: "12024-05-01" has none, since the match at
        // 1 follows a digit.
        if (p > 0 && import_digit(t[p - 1])) continue;
        const char s = t[p + 4];
        if ((s != '-' && s != '.') || t[p + 7] != s) continue;
        bool ok = true;
        for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) ok = ok && import_digit(t[p + i]);
        if (ok) return p;
    }
    return std::nullopt;
}

// Needs a date with full stops and " - " somewhere after it, as in "Game 2024.05.01 - 12.30.00".
bool is_shadowplay_name(std::string_view stem) {
    const auto p = find_name_date(stem);
    return p && stem[*p + 4] == '.' && stem.substr(*p).find(" - ") != std::string_view::npos;
}

bool is_obs_name(std::string_view stem) {
    if (stem.size() >= 7 && stem.starts_with("Replay ")) return true;
    const auto p = find_name_date(stem);
    // The date must lead the name: "2024-05-01 12-30-00" passes, "Game 2024-05-01" has its date at
    // 5 and does not.
    return p && *p == 0;
}

bool is_steam_session_name(std::string_view stem) { return stem == "session"; }

// Some text, an underscore and at least ten closing digits: "my_game_1714567890" splits at its
// last underscore. The import job cuts the game's name at that same underscore.
bool is_discord_name(std::string_view stem) {
    const auto u = stem.rfind('_');
    if (u == std::string_view::npos || u == 0) return false;
    const std::string_view rest = stem.substr(u + 1);
    return rest.size() >= 10 && std::all_of(rest.begin(), rest.end(), import_digit);
}

bool is_gsr_name(std::string_view stem) {
    std::string_view rest;
    if (stem.starts_with("Replay_"))
        rest = stem.substr(7);
    else if (stem.starts_with("Video_"))
        rest = stem.substr(6);
    else
        return false;
    // Ten characters of date, an underscore and two digits of the hour make 13; this keeps the
    // reads of rest[10] to rest[12] in range.
    if (rest.size() < 13) return false;
    const auto p = find_name_date(rest);
    return p && *p == 0 && rest[10] == '_' && import_digit(rest[11]) && import_digit(rest[12]);
}

bool path_ends_with_nvidia(const fs::path& path) {
    fs::path p = path;
    // A path with a trailing slash has an empty file name, so "/v/NVIDIA/" is first reduced to
    // "/v/NVIDIA".
    if (!p.empty() && !p.has_filename()) p = p.parent_path();
    return p.filename() == "NVIDIA";
}

// True for the folder itself and for what lies below it. Whole components are compared, so
// "/v/Clips2" is not within "/v/Clips".
bool is_within_folder(const fs::path& path, const fs::path& folder) {
    std::error_code e1, e2;
    fs::path a = fs::canonical(path, e1), b = fs::canonical(folder, e2);
    // When either path cannot be resolved, both are compared as given; a resolved path set against
    // an unresolved one could differ merely through a link.
    if (e1 || e2) {
        a = path;
        b = folder;
    }
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi) {
        if (bi->empty()) continue;
        while (ai != a.end() && ai->empty()) ++ai;
        if (ai == a.end() || *ai != *bi) return false;
        ++ai;
    }
    return true;
}

// Depth 0 means the folder's own files only. Folders shared by several programs get a strict name
// rule and a shallow walk; a recorder's own folder can be taken deeper and with any name.
ImportWalkPlan import_walk_plan(ImportSource source, const fs::path& folder) {
    switch (source) {
        case ImportSource::Nvidia:
            if (path_ends_with_nvidia(folder)) return {3, accept_any_name};
            return {1, is_shadowplay_name};
        case ImportSource::Obs: return {0, is_obs_name};
        case ImportSource::Steam: return {3, is_steam_session_name};
        case ImportSource::Discord: return {1, is_discord_name};
        case ImportSource::Gsr: return {1, is_gsr_name};
        default: return {3, accept_any_name};
    }
}

void walk_import_folder(const fs::path& root, const fs::path& folder, int depth, int max_depth, ImportNameRule rule,
                        const fs::path& clip_folder, ImportSource source, std::vector<ImportFile>& out) {
    // Tested at each level, because the clip folder may lie below the root; otherwise the daemon's
    // own clips would be offered for import.
    if (is_within_folder(folder, clip_folder)) return;
    bool listed = false;
    const auto names = folder_entry_names(folder, &listed);
    if (!listed) return;
    // In a shared folder, ShadowPlay clips are taken only from subfolders without a generic name;
    // files directly in the root are left out further down.
    const bool nvidia_root = source == ImportSource::Nvidia && depth == 0 && !path_ends_with_nvidia(root);
    for (const std::string& name : names) {
        const fs::path p = folder / name;
        struct stat st {};
        // lstat reports a linked folder as a link, not a directory, so the recursion does not
        // enter it and cannot run in circles through it.
        if (::lstat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth < max_depth && name.front() != '.' && !(nvidia_root && is_generic_folder_name(name)))
                walk_import_folder(root, p, depth + 1, max_depth, rule, clip_folder, source, out);
            continue;
        }
        const auto ext = import_lower_extension(name);
        if (!ext) continue;
        if (source == ImportSource::Steam ? *ext != "mpd" : (*ext != "mp4" && *ext != "mkv")) continue;
        if (!rule(import_stem(name)) || is_camera_sidecar(p) || nvidia_root) continue;
        ImportFile f;
        f.path = p;
        // The import job looks for a game name among the folders between this root and the file.
        f.root = root.native();
        f.time_sec = import_file_time(p);
        // A Steam recording is found by its manifest, so the size of the folder around it stands
        // for the recording.
        f.size = source == ImportSource::Steam ? import_folder_size(folder) : static_cast<std::uint64_t>(st.st_size);
        f.source = source;
        out.push_back(std::move(f));
    }
}

// Gives "/v/a.mp4|1048576|1714567890". A file changed in size or time counts as new, and a change
// to this format would make the keys already saved match nothing.
std::string import_key(const ImportFile& f) {
    return unicode_lower(text::lossy_utf8(f.path.native())) + "|" + std::to_string(f.size) + "|" +
           std::to_string(std::max<std::int64_t>(0, f.time_sec));
}

std::optional<fs::path> imports_file_path() {
    auto dir = config_dir_path();
    if (!dir.ok()) return std::nullopt;
    return *dir / "imports.json";
}

ImportedKeys load_imported_keys(const std::optional<fs::path>& path) {
    ImportedKeys k;
    // Set before anything can fail, so that a missing or damaged file still leaves a place to save
    // to.
    k.path = path;
    if (!path) return k;
    auto bytes = read_small_file(*path, std::size_t(1) << 28);
    if (!bytes.ok()) return k;
    const Json j = Json::parse(*bytes, nullptr, false);
    if (!j.is_array()) return k;
    std::set<std::string> keys;
    for (const auto& v : j) {
        // One entry that is not a string discards the whole list; collecting into a local set
        // keeps a partial one from getting out.
        if (!v.is_string()) return k;
        keys.insert(v.get<std::string>());
    }
    k.keys = std::move(keys);
    return k;
}

// Failures are not reported: without a config folder, or when the file cannot be opened, the keys
// stay in memory only.
void save_imported_keys(const ImportedKeys& k) {
    if (!k.path) return;
    std::error_code ec;
    fs::create_directories(k.path->parent_path(), ec);
    // Kept as one in-place write: other readers take a damaged file as empty.
    std::string out = "[";
    bool first = true;
    for (const std::string& key : k.keys) {  // a std::set is in byte order
        if (!first) out += ",";
        first = false;
        out += json::dump(Json(key));
    }
    out += "]";
    const int fd = ::open(k.path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)write_all(fd, out);
    (void)::close(fd);
}

// Candidates only, not checked for existence; the scan drops those that are missing. The videos
// folder appears once for each of three sources, whose name rules tell their clips apart.
std::vector<std::pair<ImportSource, fs::path>> default_import_dirs() {
    std::vector<std::pair<ImportSource, fs::path>> out;
    const auto home = platform::home_dir();
    const auto movies = platform::user_videos_dir();
    if (!home || !movies) return out;
    out = {{ImportSource::Medal, *movies / "Medal"},
           {ImportSource::Medal, *movies / "Medal Clips"},
           {ImportSource::Nvidia, *movies / "NVIDIA"},
           {ImportSource::Nvidia, *movies},
           {ImportSource::Obs, *movies},
           {ImportSource::Gamebar, *movies / "Captures"},
           {ImportSource::Outplayed, *movies / "Overwolf" / "Outplayed"},
           {ImportSource::Discord, *movies},
           {ImportSource::Discord, *home / "Documents"}};
    for (const fs::path& steam : steam_library_folders()) {
        for (const std::string& e : folder_entry_names(steam / "userdata", nullptr))
            out.emplace_back(ImportSource::Steam, steam / "userdata" / e / "gamerecordings" / "clips");
    }
    return out;
}

Json import_scan_json(const ImportSourceScan& s) {
    Json j = Json::object();
    j["app"] = std::string(import_source_name(s.source));
    j["label"] = std::string(import_source_label(s.source));
    j["dir"] = s.dir;
    j["files"] = s.files;
    j["bytes"] = s.bytes;
    j["already"] = s.already;
    return j;
}

std::optional<ImportSourceScan> scan_import_folder(ImportSource source, const fs::path& folder,
                                                   const fs::path& clip_folder, const ImportedKeys& keys) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    const ImportWalkPlan plan = import_walk_plan(source, folder);
    std::vector<ImportFile> found;
    walk_import_folder(folder, folder, 0, plan.max_depth, plan.rule, clip_folder, source, found);
    // Only a folder without any matching clip is dropped; one whose clips were all imported before
    // is still reported, with files at 0.
    if (found.empty()) return std::nullopt;
    ImportSourceScan s;
    s.source = source;
    s.dir = text::lossy_utf8(folder.native());
    for (const ImportFile& f : found) {
        if (keys.keys.count(import_key(f))) {
            ++s.already;
        } else {
            ++s.files;
            s.bytes += f.size;
        }
    }
    return s;
}

// With `dir`, scans that one folder and answers an error when it holds nothing; without it, scans
// the default places and leaves out the empty ones.
Result<Json> import_scan_result(const std::optional<std::string>& dir, const fs::path& clip_folder) {
    const ImportedKeys keys = load_imported_keys(imports_file_path());
    if (dir) {
        const fs::path given(*dir);
        if (is_within_folder(given, clip_folder)) return Err("That is Vantle's own clip folder.");
        // Only an absolute folder, in its canonical form, is walked: the import hands
        // these paths to the ffmpeg program.
        std::error_code ec;
        // A relative path becomes an empty one here and ends in the same "No MP4 or MKV clips"
        // answer as a folder that does not exist.
        const fs::path folder = given.is_absolute() ? fs::canonical(given, ec) : fs::path();
        std::optional<ImportSourceScan> scan;
        if (!folder.empty() && !ec) scan = scan_import_folder(ImportSource::Folder, folder, clip_folder, keys);
        if (!scan) return Err("No MP4 or MKV clips in that folder.");
        return import_scan_json(*scan);
    }
    Json sources = Json::array();
    std::vector<std::pair<ImportSource, std::string>> done;
    for (const auto& [source, folder] : default_import_dirs()) {
        std::error_code ec;
        const fs::path c = fs::canonical(folder, ec);
        // The source is part of the identity: one folder reached by two paths is scanned once per
        // source, but the videos folder is still scanned for each of its sources.
        std::pair<ImportSource, std::string> id{source, ec ? folder.native() : c.native()};
        if (std::find(done.begin(), done.end(), id) != done.end()) continue;
        done.push_back(std::move(id));
        if (auto scan = scan_import_folder(source, folder, clip_folder, keys)) sources.push_back(import_scan_json(*scan));
    }
    Json out = Json::object();
    out["sources"] = std::move(sources);
    const auto free = free_disk_bytes(clip_folder.native());
    // Null when the free space cannot be determined, so that it is not mistaken for a full disk.
    out["free_bytes"] = free ? Json(*free) : Json();
    return out;
}

}  // namespace vantle
