/*
 * Decides from names and folder positions which files count as clips, which companion files belong
 * to them, and whether a path handed in from outside may be acted on. The name helpers work on
 * text alone and build on one another: splitting at the last dot feeds the MP4 test, which feeds
 * the webcam test. The folder helpers turn settings into an ordered list of output folders and
 * compare paths by whole components. The gate joins both, resolving links first and then testing
 * name and folder on the resolved path. The game sidecar functions at the end derive their file
 * from the clip's stem.
 */
#include "library/clip_paths.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/folders.h"
#include "library/game_names.h"
#include "library/unicode_lower.h"
#include "platform/paths.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/fd_io.h"

namespace vantle {

namespace {

// The gate returns these texts unchanged as its error. Only a failure to resolve the path gives
// the system's text instead.
constexpr std::string_view kNoLongerExists = "The selected clip no longer exists.";
constexpr std::string_view kNotAFile = "The selected clip path is not a file.";
constexpr std::string_view kOnlyMp4 = "Only MP4 clips can be trimmed right now.";
constexpr std::string_view kWebcam = "That is a webcam recording, not a clip.";
constexpr std::string_view kOutside = "The selected clip is outside Vantle's output folder.";
constexpr std::string_view kInvalidChars = "The selected clip path contains invalid characters.";

// The components that matter for an inside test: root and names, without empty and
// "." parts.
std::vector<std::string> parts_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        // A trailing slash yields an empty last part, so "/v/clips/" and "/v/./clips" both become
        // "/", "v", "clips". A ".." part is kept as it is, so callers that need the true location
        // must resolve the path first.
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

// The absolute path with links and ".." resolved, or none when some component does not exist or
// cannot be reached. `err` may be null and is written only on failure. The buffer comes from
// realpath's own allocation, hence the free after copying.
std::optional<std::string> canonical_text(const fs::path& p, int* err) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        if (err) *err = errno;
        return std::nullopt;
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// A folder below `folder` on the way to `file` is one the daemon keeps for itself.
bool in_daemon_folder(const fs::path& file, const fs::path& folder) {
    // Expects `file` to lie inside `folder`, because the scan starts at the first component past
    // the folder's own. The last component is left out: for "/v/.vantle-trash/a.mp4" under "/v"
    // only ".vantle-trash" is compared, so a file's own name never counts.
    const auto a = parts_of(file);
    const auto b = parts_of(folder);
    for (std::size_t i = b.size(); i + 1 < a.size(); ++i)
        if (a[i] == ".vantle-trash" || a[i] == ".vantle-recycle" || a[i] == ".vantle-buffer") return true;
    return false;
}

// The comparison key of `path_is_under_any`.
std::string under_any_key(std::string_view text) {
    // Bytes that are not UTF-8 are replaced before lowering, so the key is for comparing only and
    // must not be used to open a file. The root "/" loses its only separator and becomes an empty
    // key.
    std::string s = text::lossy_utf8(text);
    for (char& c : s)
        if (c == '/') c = '\\';
    while (!s.empty() && s.back() == '\\') s.pop_back();
    return unicode_lower(s);
}

}  // namespace

// ---- Names ----------------------------------------------------------------------

std::optional<std::string> file_name_of(const fs::path& path) {
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// The result is a view into `name`, which must outlive it. A leading dot does not start an
// extension, so ".mp4" has none and is not an MP4 name, while "a.b.mp4" gives "mp4".
std::optional<std::string_view> name_extension(std::string_view name) {
    if (name == "..") return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Splits at the same dot as `name_extension`, so the two always agree: ".mp4" is all stem, and
// "x.cam.mp4" gives "x.cam", which the webcam test relies on.
std::string_view name_stem(std::string_view name) {
    if (name == "..") return name;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool is_mp4_name(std::string_view name) {
    const auto ext = name_extension(name);
    return ext && ext->size() == 3 && text::iequals_ascii(*ext, "mp4");
}

bool has_mp4_extension(const fs::path& path) {
    const auto name = file_name_of(path);
    return name && is_mp4_name(*name);
}

bool is_camera_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || !is_mp4_name(name)) return false;
    const std::string_view stem = name_stem(name);
    if (!text::is_valid_utf8(stem)) return false;
    return stem.size() > 3 && text::ends_with_ascii_ci(stem, ".cam");
}

bool is_camera_sidecar(const fs::path& path) {
    const auto name = file_name_of(path);
    return name && is_camera_name(*name);
}

bool is_clip_name(std::string_view name) { return is_mp4_name(name) && !is_camera_name(name); }

// Looks at the last " (trim" only, so "Clip (trim) (trim 2)" becomes "Clip (trim)". The stem comes
// back whole when anything but digits follows, as in "Clip (trim x)", or when text comes after the
// bracket.
std::string_view strip_trim_suffix(std::string_view stem) {
    const std::size_t at = stem.rfind(" (trim");
    if (at == std::string_view::npos) return stem;
    const std::string_view rest = stem.substr(at + 6);
    if (rest == ")") return stem.substr(0, at);
    // Three characters is the least that holds a space, one digit and the bracket. For "Clip (trim
    // 2)" `rest` is " 2)" and `digits` is "2".
    if (rest.size() >= 3 && rest.front() == ' ' && rest.back() == ')') {
        const std::string_view digits = rest.substr(1, rest.size() - 2);
        for (char c : digits)
            if (c < '0' || c > '9') return stem;
        return stem.substr(0, at);
    }
    return stem;
}

// Only the last extension goes, so "a.b.mp4" with "jpg" gives "a.b.jpg". Clips that differ only in
// the extension's letter case therefore share one sidecar path.
fs::path sidecar_path(const fs::path& clip, std::string_view suffix) {
    const auto name = file_name_of(clip);
    const std::string stem = name ? std::string(name_stem(*name)) : std::string();
    return clip.parent_path() / (stem + "." + std::string(suffix));
}

// Builds names without looking at the disk, so callers must expect paths where no file exists.
std::vector<fs::path> clip_sidecar_paths(const fs::path& clip) {
    static constexpr std::array<std::string_view, 11> kSuffixes = {
        "jpg",          "inputs.json", "share.json", "cam.mp4", "cam.json",   "captions.json",
        "moment.json",  "auto.json",   "marks.json", "star",    "vantle-game"};
    std::vector<fs::path> out;
    out.reserve(12);
    for (auto s : kSuffixes) out.push_back(sidecar_path(clip, s));
    const auto name = file_name_of(clip);
    if (name) {
        const std::string_view stem = name_stem(*name);
        // A path with a file name always has a folder (possibly the empty one).
        if (text::is_valid_utf8(stem))
            out.push_back(clip.parent_path() / (std::string(stem) + ".audio.json"));
    }
    return out;
}

std::vector<std::string> clip_names_for_stem(const fs::path& folder, std::string_view stem) {
    // ".mp4" has four spellings in ASCII letter case; each is one lookup.
    std::vector<std::string> out;
    for (const char* ext : {".mp4", ".mP4", ".Mp4", ".MP4"}) {
        std::string name(stem);
        name += ext;
        struct stat st {};
        // lstat does not follow links, so a link whose target is gone still counts as a clip name
        // in use.
        if (::lstat((folder / name).c_str(), &st) == 0) out.push_back(std::move(name));
    }
    return out;
}

std::string strip_verbatim_prefix(std::string_view path) {
    // Seven characters cover the four of the prefix plus a drive such as `C:\`, which makes the
    // indexing below valid. Other forms such as `\\?\UNC\` fail the drive test and stay unchanged.
    if (path.size() >= 7 && path.substr(0, 4) == "\\\\?\\") {
        const char d = path[4];
        const bool letter = (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
        if (letter && path[5] == ':' && path[6] == '\\') return std::string(path.substr(4));
    }
    return std::string(path);
}

// ---- Folders --------------------------------------------------------------------

fs::path clip_folder_or_default(const Settings& settings) {
    if (!settings.output_dir.empty()) return fs::path(settings.output_dir);
    if (const auto& root = test_recorder_root()) return *root / "videos" / "vantle";
    if (auto videos = platform::user_videos_dir()) return *videos / "vantle";
    // Relative, so it is looked up from the process's working directory.
    return fs::path("vantle");
}

// Whole components are compared, so "/v/clips2" is not inside "/v/clips". Equal paths fail the
// length test. Neither side is resolved here; links and ".." count as plain names.
bool path_is_inside(const fs::path& inner, const fs::path& outer) {
    const auto a = parts_of(inner);
    const auto b = parts_of(outer);
    if (a.size() <= b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool path_is_within(const fs::path& inner, const fs::path& outer) {
    return parts_of(inner) == parts_of(outer) || path_is_inside(inner, outer);
}

std::optional<fs::path> path_is_under_any(const fs::path& path, const std::vector<fs::path>& folders) {
    for (const auto& folder : folders) {
        if (folder.empty()) continue;
        const std::string k1 = under_any_key(folder.native());
        std::optional<std::string> k2;
        // Only an existing folder gets this second key. It lets a path written with the real
        // location match a folder configured through a link.
        if (auto c = canonical_text(folder, nullptr)) k2 = under_any_key(strip_verbatim_prefix(*c));
        // With folder "/videos/vantle/" and path "/Videos/Vantle/sub/a.mp4", the walk tries
        // "/Videos/Vantle/sub", then returns "/Videos/Vantle" in the path's own spelling.
        for (fs::path up = path.parent_path(); !up.empty(); up = up.parent_path()) {
            const std::string k = under_any_key(up.native());
            if (!k.empty() && (k == k1 || (k2 && k == *k2))) return up;
            // The root is its own parent, so without this stop an absolute path that matches
            // nothing would loop forever. A relative path ends with an empty parent instead.
            if (up == up.parent_path()) break;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> secondary_output_folder(const Settings& settings) {
    const std::string valid = text::is_valid_utf8(settings.low_disk_folder)
                                  ? settings.low_disk_folder
                                  : text::lossy_utf8(settings.low_disk_folder);
    const std::string spare(text::trim(valid));
    if (spare.empty()) return std::nullopt;
    // Lower-case copies serve the overlap test only; the folder returned keeps its spelling. Both
    // directions are tested because either folder may hold the other, and an overlap would put the
    // same files under two entries of `output_folders`.
    const fs::path clip_lower(unicode_lower(clip_folder_or_default(settings).native()));
    const fs::path spare_lower(unicode_lower(spare));
    if (path_is_within(clip_lower, spare_lower) || path_is_within(spare_lower, clip_lower))
        return std::nullopt;
    return fs::path(spare);
}

// The clip folder is always first, and the list holds one or two entries. The order matters to
// `path_is_under_any`, where the first matching folder wins.
std::vector<fs::path> output_folders(const Settings& settings) {
    std::vector<fs::path> out{clip_folder_or_default(settings)};
    if (auto spare = secondary_output_folder(settings)) out.push_back(std::move(*spare));
    return out;
}

// ---- The gate -------------------------------------------------------------------

Result<std::string> resolve_selected_clip_in(const std::vector<fs::path>& folders,
                                             std::string_view path_text) {
    const fs::path path{std::string(path_text)};
    struct stat st {};
    // stat follows links, so a link with a missing target is refused here. Other stat failures,
    // such as a denied folder, give the same text.
    if (path_text.empty() || ::stat(path.c_str(), &st) != 0) return Err(std::string(kNoLongerExists));
    if (!S_ISREG(st.st_mode)) return Err(std::string(kNotAFile));

    // Links are resolved first: the name and the folder tests below look at the file
    // itself, not at whatever name points to it.
    int err = 0;
    const auto canonical = canonical_text(path, &err);
    if (!canonical) return Err(errno_text(err));
    const fs::path real(*canonical);

    // Testing both names stops a link "a.mp4" that points at "notes.txt", and equally a link
    // "notes.txt" that points at a clip.
    if (!has_mp4_extension(path) || !has_mp4_extension(real)) return Err(std::string(kOnlyMp4));
    if (is_camera_sidecar(path) || is_camera_sidecar(real)) return Err(std::string(kWebcam));

    bool inside = false;
    for (const auto& folder : folders) {
        // `real` is canonical, so each folder must be too, or an output folder reached through a
        // link would never match. A folder that cannot be resolved is skipped, and the next one
        // may still accept the clip.
        const auto f = canonical_text(folder, nullptr);
        if (f && path_is_inside(real, fs::path(*f)) && !in_daemon_folder(real, fs::path(*f))) {
            inside = true;
            break;
        }
    }
    if (!inside) return Err(std::string(kOutside));

    // A path that is not text could not be handed back to the UI or to other commands
    // intact; it is refused like one holding a quote.
    if (!text::is_valid_utf8(*canonical) || canonical->find('"') != std::string::npos)
        return Err(std::string(kInvalidChars));
    return strip_verbatim_prefix(*canonical);
}

Result<std::string> resolve_selected_clip(const Settings& settings, std::string_view path) {
    return resolve_selected_clip_in(output_folders(settings), path);
}

// ---- Game sidecar ---------------------------------------------------------------

Status write_sidecar_file(const fs::path& path, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail when the last component is a link. The mode applies only to a
    // newly created file and is narrowed by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Err(errno_text(errno));
    if (const auto w = write_all(fd, bytes); !w.ok()) {
        ::close(fd);
        // A failed write may carry no error number; EIO stands in so the text does not describe
        // success.
        return Err(errno_text(w.error != 0 ? w.error : EIO));
    }
    // Some file systems report a write error only at close, so its result decides success too.
    if (::close(fd) != 0) return Err(errno_text(errno));
    return Ok();
}

// Missing, unreadable and non-text files all look like "no game" to the caller. The content is
// sanitised on reading as well as on writing, so a file changed by hand goes through the same
// rules.
std::optional<std::string> read_clip_game_sidecar(const fs::path& clip) {
    auto bytes = read_small_file(sidecar_path(clip, "vantle-game"), 64 * 1024);
    if (!bytes.ok() || !text::is_valid_utf8(*bytes)) return std::nullopt;
    return sanitize_game_name(*bytes);
}

Status write_clip_game_sidecar(const fs::path& clip, const std::optional<std::string>& game) {
    const fs::path p = sidecar_path(clip, "vantle-game");
    // Removing first clears the old game even when no new name follows. It also removes a link
    // itself rather than its target, so the later open, which refuses links, can create a plain
    // file.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(errno_text(errno));
    if (!game) return Ok();
    const auto name = sanitize_game_name(*game);
    // A name with nothing left after sanitising counts as success and leaves the clip without a
    // sidecar.
    if (!name) return Ok();
    return write_sidecar_file(p, *name);
}

void copy_clip_game_sidecar(const fs::path& source_clip, const fs::path& new_file) {
    // Exports that are not MP4 get no sidecar. When the source has no game, a sidecar already
    // beside the new file is left as it was.
    if (!has_mp4_extension(new_file)) return;
    if (auto game = read_clip_game_sidecar(source_clip)) (void)write_clip_game_sidecar(new_file, game);
}

}  // namespace vantle
