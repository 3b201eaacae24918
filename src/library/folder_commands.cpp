/*
 * Sorts loose clips into folders per game, adds up storage use and finds out whether a folder lies
 * in a cloud-synced one. The sorting pass scans once, then takes each record through the skip
 * rules, the choice of target, the collision check and the move, gathering counts and failures in
 * one result, so a single bad clip does not stop the rest. Folder and date order come in as
 * arguments, and the `_json` functions turn the plain result structs into reply values.
 */
#include "library/folder_commands.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <sys/stat.h>

#include "platform/disk_space.h"
#include "library/thumbnails.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/unicode_lower.h"
#include "util/file_name.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle {

namespace {

// Suffixes that prove a clip is the daemon's own. `cam.mp4`, `star` and `vantle-game` appear just
// in the move list below: they travel with a clip but prove nothing.
constexpr std::array<std::string_view, 9> kOwnClipSidecars = {
    "jpg", "share.json", "inputs.json", "audio.json", "cam.json",
    "moment.json", "auto.json", "marks.json", "captions.json"};
// A sidecar kind not listed here stays behind in the old folder when its clip moves.
constexpr std::array<std::string_view, 12> kMoveSuffixes = {
    "jpg", "share.json", "audio.json", "inputs.json", "cam.mp4", "cam.json",
    "moment.json", "captions.json", "star", "auto.json", "vantle-game", "marks.json"};

// `stat` follows links, so a link to a regular file counts; a dangling link or any other error
// gives false.
bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name is tested first because it needs no disk access. The trim suffix is removed just for
// that test; sidecars are looked up under the full stem.
bool is_own_clip(const fs::path& folder, const std::string& stem) {
    const std::string_view base = strip_trim_suffix(stem);
    for (auto order : {ClipDateFormat::Ymd, ClipDateFormat::Dmy, ClipDateFormat::Mdy})
        if (parse_clip_name(base, order)) return true;
    for (auto suffix : kOwnClipSidecars)
        if (is_plain_file(folder / (stem + "." + std::string(suffix)))) return true;
    return false;
}

std::string lossy(const fs::path& p) { return text::lossy_utf8(p.native()); }

}  // namespace

ReorganizeResult reorganize_clip_folder(const fs::path& c, ClipDateFormat order) {
    ReorganizeResult res;
    std::vector<ClipRecord> records;
    scan_clip_folder(c, 0, records, order);
    for (const auto& rec : records) {
        const fs::path file(rec.file);
        const auto name = file_name_of(file);
        if (!name) continue;
        const std::string_view stem_view = name_stem(*name);
        // Such a clip is skipped without being counted in the result.
        if (!text::is_valid_utf8(stem_view)) continue;
        const std::string stem(stem_view);
        const fs::path old_folder = file.parent_path();

        const fs::path rel = file.lexically_relative(c);
        // More than one component means the file lies below a folder: "Auto-clips/a.mp4" has two
        // and is skipped, while a file directly in the clip folder has one and goes on.
        if (!rel.empty() && std::distance(rel.begin(), rel.end()) > 1 && rel.begin()->native() == "Auto-clips")
            continue;

        if (!is_own_clip(old_folder, stem)) {
            ++res.left_alone;
            continue;
        }

        // A clip "a.mp4" with game "Chess" goes to "Clips/Chess/a.mp4". With no game, or a name
        // that sanitizes to nothing, it goes to "Clips/a.mp4".
        fs::path target_folder = c / "Clips";
        if (rec.game) {
            const std::string folder_name = sanitize_file_name(*rec.game);
            if (!folder_name.empty()) target_folder /= folder_name;
        }
        // Two folders that each lie within the other are the same folder. One direction is not
        // enough: "Clips/Chess" lies within "Clips", yet a clip in "Clips" still has to move
        // there.
        if (path_is_within(old_folder, target_folder) && path_is_within(target_folder, old_folder)) {
            ++res.already;
            continue;
        }

        std::error_code ec;
        fs::create_directories(target_folder, ec);
        if (ec) {
            res.failed.push_back(rec.filename + ": " + errno_text(ec.value()));
            continue;
        }
        // The target's extension is always lower case, so "Clip.MP4" arrives as "Clip.mp4".
        const fs::path target = target_folder / (stem + ".mp4");
        // The target itself, or any clip of this stem there (Clip.MP4 owns the stem's
        // sidecars as much as Clip.mp4 does).
        if (!clip_names_for_stem(target_folder, stem).empty()) {
            res.collided.push_back(rec.filename);
            continue;
        }
        // POSIX `rename` silently replaces an existing file, so the collision check has to come
        // first. It also cannot cross file systems; such a clip ends up in `failed`.
        if (::rename(file.c_str(), target.c_str()) != 0) {
            res.failed.push_back(rec.filename + ": " + errno_text(errno));
            continue;
        }
        // Sidecars follow once the clip itself has moved, so a failed clip keeps its sidecars
        // beside it.
        for (auto suffix : kMoveSuffixes) {
            const std::string side = stem + "." + std::string(suffix);
            struct stat sst {};
            // `lstat` looks at the entry itself, so a sidecar that is a dangling link is moved
            // too.
            if (::lstat((old_folder / side).c_str(), &sst) == 0)
                (void)::rename((old_folder / side).c_str(), (target_folder / side).c_str());
        }
        forget_thumbnail(rec.path);
        ++res.moved;
        res.paths.emplace_back(rec.path, lossy(target));
    }
    return res;
}

json::Json reorganize_result_json(const ReorganizeResult& r) {
    json::Json paths = json::Json::array();
    for (const auto& [from, to] : r.paths) paths.push_back(json::Json::array({from, to}));
    return json::Json{{"moved", r.moved},         {"already", r.already},
                      {"collided", r.collided},   {"failed", r.failed},
                      {"left_alone", r.left_alone}, {"paths", paths}};
}

// Two scanned clips of 300 and 700 bytes give `clip_count` 2 and `used_bytes` 1000.
StorageStats clip_storage_stats(const fs::path& clip_folder, ClipDateFormat order) {
    StorageStats s;
    for (const auto& r : scan_clip_folders({clip_folder}, order)) {
        ++s.clip_count;
        s.used_bytes += r.size_bytes;
    }
    s.free_bytes = free_disk_bytes(clip_folder.native());
    return s;
}

json::Json storage_stats_json(const StorageStats& s) {
    // Null means the free space is unknown, which 0 would misreport as a full disk.
    return json::Json{{"clip_count", s.clip_count},
                      {"used_bytes", s.used_bytes},
                      {"free_bytes", s.free_bytes ? json::Json(*s.free_bytes) : json::Json()}};
}

// The cloud check works on the path's text, so it still runs when the folder could not be created,
// and both findings can appear together.
FolderNote detect_cloud_folder(const fs::path& folder) {
    FolderNote note;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) note.missing = true;

    const std::string folder_text = unicode_lower(folder.native());
    for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"}) {
        const char* raw = std::getenv(var);
        if (!raw || !*raw) continue;
        std::string value(raw);
        while (!value.empty() && (value.back() == '\\' || value.back() == '/')) value.pop_back();
        // A value that is only slashes would make every absolute folder "OneDrive".
        if (value.empty()) continue;
        value = unicode_lower(value);
        // The separator after the value matters: with "/home/a/onedrive", the folder
        // "/home/a/onedrive2" must not match, while "/home/a/onedrive/clips" does.
        if (folder_text == value || folder_text.rfind(value + "\\", 0) == 0 ||
            folder_text.rfind(value + "/", 0) == 0) {
            note.cloud = "OneDrive";
            return note;
        }
    }
    // Fallback by folder name when no variable matched. Components are tried from the root and the
    // first hit wins, so "/Dropbox/My Drive" is reported as Dropbox.
    for (const auto& part : folder) {
        const std::string c = unicode_lower(part.native());
        if (c == "onedrive" || (text::char_count(c) > 10 && c.rfind("onedrive - ", 0) == 0)) {
            note.cloud = "OneDrive";
        } else if (c == "my drive" || c == "google drive") {
            note.cloud = "Google Drive";
        } else if (c == "iclouddrive") {
            note.cloud = "iCloud Drive";
        } else if (c == "dropbox") {
            note.cloud = "Dropbox";
        }
        if (note.cloud) break;
    }
    return note;
}

json::Json folder_note_json(const FolderNote& n) {
    return json::Json{{"cloud", n.cloud ? json::Json(*n.cloud) : json::Json()}, {"missing", n.missing}};
}

}  // namespace vantle
