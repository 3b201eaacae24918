/*
 * Lists, deletes and renames the screenshots of the gallery and finds their thumbnails. Listing
 * walks the chosen folders, turns each accepted picture into a record and sorts the records by
 * time. Delete and rename share one gate: the given path is refused if it is a symlink, then
 * resolved to a canonical path inside an output folder, and only that resolved path is acted on.
 * The cache thumbnail's name is computed from the picture's path, so it has to be moved or removed
 * along with the picture. The only shared state is an atomic pointer to the known-games map
 * accessor.
 */
#include "library/screenshots.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/folders.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/trash.h"
#include "platform/paths.h"
#include "util/fd_io.h"
#include "util/file_name.h"
#include "util/siphash.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

bool is_picture_extension(std::string_view ext_lower) {
    return ext_lower == "png" || ext_lower == "jpg" || ext_lower == "jpeg";
}

// The extension after the last dot of a file name, without the dot ("" when none).
std::string shot_extension(const fs::path& p) {
    const std::string e = p.extension().string();
    return e.empty() ? std::string() : e.substr(1);
}

// The gallery's other two thumbnail places of a picture.
fs::path folder_thumb_path(const fs::path& folder, std::string_view stem) {
    return folder / ".thumbs" / (std::string(stem) + ".jpg");
}
fs::path side_thumb_path(const fs::path& folder, std::string_view stem) {
    return folder / (std::string(stem) + ".thumb.jpg");
}

bool shot_exists_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}
bool shot_exists_follow(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Adds the pictures directly inside `folder` to `out` and does not descend; the callers choose
// which subfolders to scan. An entry that fails a test is skipped without an error, so one bad
// file can't spoil the list.
void scan_screenshot_folder(const fs::path& folder, const std::vector<std::string>& custom_names,
                            std::vector<ScreenshotRecord>& out) {
    for (const std::string& name : folder_entry_names(folder)) {
        const fs::path path = folder / name;
        struct statx sx {};
        // Links are not followed, so a symlink to a picture fails the regular-file test below. An
        // entry that vanished since the listing is skipped here.
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) continue;
        if (!S_ISREG(sx.stx_mode)) continue;
        // Side thumbnails are JPEG files in the same folder and would otherwise show up as
        // pictures of their own.
        if (text::ends_with_ascii_ci(name, ".thumb.jpg")) continue;
        const std::string ext = text::ascii_lower(shot_extension(fs::path(name)));
        if (!is_picture_extension(ext)) continue;
        const std::string stem = fs::path(name).stem().string();
        if (!text::is_valid_utf8(stem)) continue;

        ScreenshotRecord r;
        r.path = text::lossy_utf8(path.native());
        r.filename = text::lossy_utf8(name);
        // The first place that exists wins: the user's cache, then `.thumbs`, then beside the
        // picture. With none of them, `thumb_path` stays unset.
        for (const fs::path& t : {screenshot_thumb_cache_path(path), folder_thumb_path(folder, stem),
                                  side_thumb_path(folder, stem)}) {
            if (shot_exists_follow(t)) {
                r.thumb_path = text::lossy_utf8(t.native());
                break;
            }
        }
        r.size_bytes = sx.stx_size;
        const CreatedTime created = created_time_of(sx);
        r.created_sec = created.sec;
        r.created_nsec = created.nsec;
        r.format = ext == "png" ? "png" : "jpg";
        r.game = screenshot_game_of_stem(stem, custom_names);
        out.push_back(std::move(r));
    }
}

bool shot_is_dir_no_follow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The canonical form of a root, or none when it cannot be made.
std::optional<fs::path> shot_canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path c = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    return c;
}

// Compares whole path components, not text, so `/a/clips2/x.png` is not under `/a/clips`. The root
// itself doesn't count as lying under itself, because a component must be left over. Both paths
// should be canonical, since `..` and links are not resolved here.
bool shot_lies_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return p != path.end();
}

}  // namespace

// Reads the whole listing and closes the folder before returning, so callers can open subfolders
// without keeping this handle open. `listed` tells an unreadable folder from an empty one, as both
// give an empty vector.
std::vector<std::string> folder_entry_names(const fs::path& folder, bool* listed) {
    std::vector<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (listed) *listed = d != nullptr;
    if (!d) return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

fs::path screenshot_thumb_cache_dir() {
    fs::path base;
    if (const auto& root = test_recorder_root()) {
        base = *root / "cache";
    } else if (auto cache = platform::user_cache_dir()) {
        base = *cache;
    } else {
        std::error_code ec;
        // The error-code form doesn't throw for a missing temporary folder; `/tmp` then stands in.
        base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
    }
    return base / "vantle" / "screenshot-thumbs";
}

// Depends on the path text alone, not on the picture's content or on whether it exists. A renamed
// picture therefore gets a new name here, and paths that differ only in ASCII case share one.
std::string screenshot_thumb_cache_name(std::string_view picture_text) {
    std::string key = text::ascii_lower(text::lossy_utf8(picture_text));
    key.push_back('\xff');
    return fmt::format("{:016x}.jpg", siphash13(0, 0, key));
}

fs::path screenshot_thumb_cache_path(const fs::path& picture) {
    return screenshot_thumb_cache_dir() / screenshot_thumb_cache_name(picture.native());
}

namespace {
std::atomic<const KnownNameFileMap& (*)()> g_known_name_file_map{nullptr};
}  // namespace

// The release store pairs with the acquire load in `screenshot_game_of_stem`, so a thread that
// sees the accessor also sees what was set up before it was installed.
void set_known_name_file_map(const KnownNameFileMap& (*map)()) {
    g_known_name_file_map.store(map, std::memory_order_release);
}

// For "Half Life 2024-01-02 - 12.30.45 (2)" the counter is cut first, then the text before " - "
// is split at its last space, which drops the date and leaves "Half Life". Stems of another shape
// give none.
std::optional<std::string> screenshot_game_of_stem(std::string_view t, const std::vector<std::string>& custom_names) {
    if (!t.empty() && t.back() == ')') {
        if (const auto cut = t.find(" ("); cut != std::string_view::npos) t = t.substr(0, cut);
    }
    const auto dash = t.find(" - ");
    // Exactly eight characters, the length of a time such as "12.30.45", must follow the
    // three-character separator.
    if (dash == std::string_view::npos || t.size() != dash + 3 + 8) return std::nullopt;
    const std::string_view before = t.substr(0, dash);
    const auto space = before.rfind(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view candidate = text::trim(before.substr(0, space));
    // A picture named after the program itself belongs to no game.
    if (candidate.empty() || text::iequals_ascii(candidate, "vantle")) return std::nullopt;
    // The stem holds the file-name-safe form, so each custom name is sanitized before comparing
    // and the user's own spelling is returned. Custom games are tried before the known ones and
    // win when both match.
    for (const std::string& name : custom_names)
        if (sanitize_file_name(name) == candidate) return name;
    if (const auto source = g_known_name_file_map.load(std::memory_order_acquire)) {
        const KnownNameFileMap& known = source();
        if (const auto it = known.find(std::string(candidate)); it != known.end()) return it->second;
    }
    return std::string(candidate);
}

// The path doubles as the id, so a rename changes a record's id. `thumb_path` and `game` keep
// their keys even when unset.
Json screenshot_record_json(const ScreenshotRecord& r) {
    Json j = Json::object();
    j["id"] = r.path;
    j["filename"] = r.filename;
    j["path"] = r.path;
    j["thumb_path"] = r.thumb_path ? Json(*r.thumb_path) : Json();
    j["size_bytes"] = r.size_bytes;
    j["created_at"] = rfc3339_local(r.created_sec, r.created_nsec);
    j["format"] = r.format;
    j["game"] = r.game ? Json(*r.game) : Json();
    return j;
}

std::vector<ScreenshotRecord> list_screenshot_records(const fs::path& clip_folder,
                                                      const std::optional<fs::path>& screenshot_folder,
                                                      const std::vector<std::string>& custom_names) {
    std::vector<ScreenshotRecord> out;
    if (screenshot_folder) {
        // A configured folder that doesn't exist gives an empty list; the clip folder is not
        // searched in its place.
        if (!shot_exists_follow(*screenshot_folder)) return out;
        scan_screenshot_folder(*screenshot_folder, custom_names, out);
        for (const std::string& name : folder_entry_names(*screenshot_folder)) {
            // Dot folders include `.thumbs`, whose JPEG files would otherwise be listed as
            // screenshots.
            if (name.front() == '$' || name.front() == '.' || name == "System Volume Information") continue;
            const fs::path sub = *screenshot_folder / name;
            struct stat st {};
            // Follows links, so a symlinked subfolder of the screenshot folder is scanned. The
            // clip folder branch below tests without following and passes such links by.
            if (::stat(sub.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) scan_screenshot_folder(sub, custom_names, out);
        }
    } else {
        if (!shot_exists_follow(clip_folder)) return out;
        for (const std::string& name : folder_entry_names(clip_folder)) {
            const fs::path sub = clip_folder / name;
            if (!shot_is_dir_no_follow(sub)) continue;
            // A top-level "screenshots" folder is scanned itself and not searched for a nested
            // one. Other folders, such as one per game, are only looked into for an inner
            // "screenshots" folder.
            if (text::iequals_ascii(name, "screenshots")) {
                scan_screenshot_folder(sub, custom_names, out);
                continue;
            }
            for (const std::string& inner : folder_entry_names(sub)) {
                const fs::path shots = sub / inner;
                if (text::iequals_ascii(inner, "screenshots") && shot_is_dir_no_follow(shots))
                    scan_screenshot_folder(shots, custom_names, out);
            }
        }
    }
    // By the file time itself, not its local text: a daylight-saving change would
    // misorder the text.
    std::stable_sort(out.begin(), out.end(), [](const ScreenshotRecord& a, const ScreenshotRecord& b) {
        if (a.created_sec != b.created_sec) return a.created_sec > b.created_sec;
        return a.created_nsec > b.created_nsec;
    });
    return out;
}

// The gate before a picture is changed: it must exist, be a regular file, have a picture extension
// and lie inside an output folder. Callers must use the returned canonical path, since that is the
// one the tests approved.
Result<std::string> resolve_selected_screenshot(const Settings& settings, std::string_view path_text) {
    const fs::path p{std::string(path_text)};
    struct stat st {};
    if (path_text.empty() || ::stat(p.c_str(), &st) != 0) return Err("The selected screenshot no longer exists.");
    if (!S_ISREG(st.st_mode)) return Err("The selected screenshot path is not a file.");
    if (!is_picture_extension(text::ascii_lower(shot_extension(p))))
        return Err("Only PNG and JPEG screenshots can be acted on.");
    std::error_code ec;
    // Resolves `..` and links before the folder test, so a path that merely starts with an output
    // folder's text but leads elsewhere is refused.
    const fs::path c = fs::canonical(p, ec);
    if (ec) return Err(errno_text(ec.value()));
    // The clip folder is always accepted, even when a separate screenshot folder is set.
    std::vector<fs::path> roots{clip_folder_or_default(settings)};
    const std::string shots(text::trim(text::lossy_utf8(settings.screenshot_dir)));
    if (!shots.empty()) roots.emplace_back(shots);
    bool inside = false;
    for (const fs::path& root : roots) {
        // A root that can't be resolved, for instance a deleted folder, is passed over and the
        // other one can still match.
        if (auto cr = shot_canonical_root(root); cr && shot_lies_under(c, *cr)) inside = true;
    }
    if (!inside) return Err("The selected screenshot is outside Vantle's output folders.");
    if (c.native().find('"') != std::string::npos)
        return Err("Screenshot path contains a quote character; refusing to act on it.");
    return c.native();
}

namespace {

// Must see the path as given: once `resolve_selected_screenshot` has followed a link, the action
// would hit its target with no sign of the link. Only the last component is examined. A missing or
// empty path passes and is reported by the resolver.
Status refuse_symlink(std::string_view path) {
    struct stat st {};
    if (!path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Err("Refusing to operate on a symlink. Delete the link target directly instead.");
    return Ok();
}

}  // namespace

Status handle_delete_screenshot(const Settings& settings, std::string_view path, EventSink& sink) {
    VANTLE_TRY(refuse_symlink(path));
    VANTLE_ASSIGN_OR_RETURN(const std::string resolved, resolve_selected_screenshot(settings, path));
    const fs::path c(resolved);
    // The picture goes first: if trashing fails, the function returns here with the thumbnails
    // untouched and no event sent.
    VANTLE_ASSIGN_OR_RETURN(const std::string token, trash_files(c, {}));
    std::error_code ec;
    // `ec` is ignored here and below, since a picture may lack any of its thumbnails.
    fs::remove(screenshot_thumb_cache_path(c), ec);
    const std::string stem = c.stem().string();
    if (text::is_valid_utf8(stem)) {
        fs::remove(folder_thumb_path(c.parent_path(), stem), ec);
        fs::remove(side_thumb_path(c.parent_path(), stem), ec);
    }
    // The event carries the path the caller sent, not the resolved one, so the UI can match it to
    // its own entry. The token comes from the trash step.
    emit_trash_event(sink, "screenshot-deleted", ClipDeletedPayload{std::string(path), token});
    return Ok();
}

Result<std::string> handle_rename_screenshot(const Settings& settings, std::string_view path,
                                             std::string_view new_title) {
    VANTLE_TRY(refuse_symlink(path));
    VANTLE_ASSIGN_OR_RETURN(const std::string resolved, resolve_selected_screenshot(settings, path));
    const fs::path c(resolved);
    if (!c.has_parent_path()) return Err("Screenshot has no parent directory.");
    const fs::path folder = c.parent_path();
    std::string ext = shot_extension(c);
    if (ext.empty() || !text::is_valid_utf8(ext)) ext = "png";
    const std::string old_stem = c.stem().string();
    if (old_stem.empty() || !text::is_valid_utf8(old_stem)) return Err("Screenshot has no filename.");
    const std::string title = text::lossy_utf8(new_title);
    const std::string stem = sanitize_file_name(text::trim(title));
    if (stem.empty()) return Err("That name can't be used for a file.");
    // Has to precede the existence test, which would find the picture itself and report an
    // unchanged name as taken.
    if (stem == old_stem) return resolved;
    const fs::path target = folder / (stem + "." + ext);
    // `rename` silently replaces an existing file, so a taken name is turned down first. The test
    // doesn't follow links, so a dangling link also counts as taken.
    if (shot_exists_no_follow(target)) return Err(fmt::format("A screenshot named '{}.{}' already exists.", stem, ext));
    if (::rename(c.c_str(), target.c_str()) != 0) return Err("rename screenshot: " + errno_text(errno));
    // The thumbnails follow; a missing one is no failure.
    (void)::rename(screenshot_thumb_cache_path(c).c_str(), screenshot_thumb_cache_path(target).c_str());
    (void)::rename(folder_thumb_path(folder, old_stem).c_str(), folder_thumb_path(folder, stem).c_str());
    (void)::rename(side_thumb_path(folder, old_stem).c_str(), side_thumb_path(folder, stem).c_str());
    return target.native();
}

}  // namespace vantle
