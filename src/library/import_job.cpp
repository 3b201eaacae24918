#include "library/import_job.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/child_job.h"
#include "core/log.h"
#include "detection/steam_libraries.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/game_names.h"
#include "library/recycle.h"
#include "library/unicode_lower.h"
#include "mp4/movie.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/file_name.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

// Set while a job runs; the only guard between jobs.
std::atomic<bool> g_import_running{false};

// Clears the running flag when the job is over, however it ends.
struct ImportRunningFlag {
    ImportRunningFlag() = default;
    ImportRunningFlag(const ImportRunningFlag&) = delete;
    ImportRunningFlag& operator=(const ImportRunningFlag&) = delete;
    ~ImportRunningFlag() { g_import_running.store(false); }
};

// How many clash names a file may try: its own second and 119 later ones.
constexpr int kImportNameTries = 120;
// imports.json is written after every this many files, so a crash loses little.
constexpr std::size_t kImportSaveEvery = 25;

bool import_job_digit(char c) { return c >= '0' && c <= '9'; }

std::string import_display_name(const fs::path& path) {
    return path.has_filename() ? text::lossy_utf8(path.filename().native()) : std::string();
}

// Outplayed names "<game>_dd-dd-dddd_…": where the "_" of the date starts, from 1 on.
std::optional<std::size_t> find_outplayed_date(std::string_view s) {
    for (std::size_t i = 1; i + 11 <= s.size(); ++i) {
        const std::string_view t = s.substr(i, 11);
        if (t[0] == '_' && import_job_digit(t[1]) && import_job_digit(t[2]) && t[3] == '-' &&
            import_job_digit(t[4]) && import_job_digit(t[5]) && t[6] == '-' && import_job_digit(t[7]) &&
            import_job_digit(t[8]) && import_job_digit(t[9]) && import_job_digit(t[10]))
            return i;
    }
    return std::nullopt;
}

// "<number>" or "+<number>" within 32 bits, nothing else.
std::optional<std::uint32_t> parse_app_number(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || !std::all_of(t.begin(), t.end(), import_job_digit)) return std::nullopt;
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
}

// Steam keeps a recording in ".../clip_<app>_<date>_<time>/.../session.mpd"; the app's
// manifest in any Steam library names the game.
std::optional<std::string> steam_recording_game(const fs::path& manifest) {
    for (fs::path p = manifest; p.has_relative_path(); p = p.parent_path()) {
        const std::string name = p.filename().native();
        if (!text::is_valid_utf8(name) || name.size() <= 4 || !name.starts_with("clip_")) continue;
        const std::string_view rest = std::string_view(name).substr(5);
        const auto app = parse_app_number(rest.substr(0, rest.find('_')));
        if (!app) continue;
        for (const fs::path& library : steam_library_folders()) {
            const fs::path acf = library / "steamapps" / fmt::format("appmanifest_{}.acf", *app);
            auto text = read_small_file(acf, std::size_t(1) << 20);
            if (!text.ok()) continue;
            if (auto game = vdf_quoted_value(*text, "name")) return game;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// "<game> <date>…": what stands before the date, when it is not a generic word.
std::optional<std::string> game_before_name_date(std::string_view stem) {
    const auto p = find_name_date(stem);
    if (!p || *p == 0) return std::nullopt;
    std::string_view head = stem.substr(0, *p);
    while (!head.empty() && std::string_view(" -._").find(head.back()) != std::string_view::npos)
        head.remove_suffix(1);
    head = text::trim(head);
    if (is_generic_folder_name(head)) return std::nullopt;
    return std::string(head);
}

// The first folder between the picked folder and the file that is not a generic word.
std::optional<std::string> game_from_folders(const ImportFile& f) {
    const fs::path rel = f.path.parent_path().lexically_relative(fs::path(f.root));
    for (const fs::path& part : rel) {
        const std::string name = part.native();
        if (name == "." || name == ".." || name.empty() || !text::is_valid_utf8(name)) continue;
        if (is_generic_folder_name(name)) continue;
        return std::string(text::trim(name));
    }
    return std::nullopt;
}

std::optional<std::string> import_game_candidate(const ImportFile& f) {
    const std::string name = f.path.filename().native();
    const auto dot = name.rfind('.');
    const std::string stem_bytes = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    const std::string stem = text::is_valid_utf8(stem_bytes) ? stem_bytes : std::string();

    switch (f.source) {
        case ImportSource::Steam: return steam_recording_game(f.path);
        case ImportSource::Outplayed:
            if (const auto i = find_outplayed_date(stem))
                if (auto g = game_from_name_prefix(std::string_view(stem).substr(0, *i))) return g;
            break;
        case ImportSource::Discord:
            if (is_discord_name(stem))
                if (auto g = game_from_name_prefix(std::string_view(stem).substr(0, stem.rfind('_')))) return g;
            break;
        default: break;
    }
    if (auto g = game_before_name_date(stem)) return g;
    return game_from_folders(f);
}

std::string clip_date_at(std::int64_t seconds, ClipDateFormat order) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return std::to_string(seconds);
    return clip_date_time_text(order, local);
}

bool import_entry_exists(const fs::path& p) {
    struct stat st {};
    // A dangling link counts as taken: nothing is ever written through it.
    return ::lstat(p.c_str(), &st) == 0;
}

// "<game> <date>.mp4" in `folder` at the file's second or up to 119 seconds later.
std::optional<fs::path> free_import_path(const fs::path& folder, const std::string& game, std::int64_t seconds,
                                         ClipDateFormat order) {
    // The search walks real seconds: around a daylight-saving change a local time that
    // repeats gives a name already taken and the search goes on.
    for (int k = 0; k < kImportNameTries; ++k) {
        const fs::path p = folder / fmt::format("{} {}.mp4", game, clip_date_at(seconds + k, order));
        if (!import_entry_exists(p)) return p;
    }
    return std::nullopt;
}

std::uint64_t size_or_zero(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// An MP4 file or an MKV one: into the clip folder as an MP4 at `target`.
Status transfer_import_file(const ImportFile& f, const fs::path& target, ImportMode mode,
                            const std::string& encoder) {
    if (f.source == ImportSource::Steam) return remux_to_mp4(encoder, f.path, target);  // never removed
    const std::string name = f.path.filename().native();
    const auto ext = name_extension(name);
    if (ext && text::iequals_ascii(*ext, "mkv")) {
        VANTLE_TRY(remux_to_mp4(encoder, f.path, target));
        if (mode == ImportMode::Move) (void)::unlink(f.path.c_str());
        return Ok();
    }
    if (mode == ImportMode::Move && ::rename(f.path.c_str(), target.c_str()) == 0) return Ok();
    // A moved file's copy is on the disk before the original goes.
    VANTLE_TRY(copy_to_new_file(f.path, target, mode == ImportMode::Move));
    if (size_or_zero(target) != f.size) {
        (void)::unlink(target.c_str());
        return Err("the copy came out a different size");
    }
    if (mode == ImportMode::Move) (void)::unlink(f.path.c_str());
    return Ok();
}

// The program's last line that says something: ffmpeg ends some failures with an
// empty line, which would leave the user no reason at all.
std::string last_error_line(std::string_view err) {
    for (std::string_view rest = err; !rest.empty();) {
        const auto nl = rest.rfind('\n');
        const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        const std::string trimmed(text::trim(text::lossy_utf8(line)));
        if (!trimmed.empty()) return trimmed;
        if (nl == std::string_view::npos) break;
        rest = rest.substr(0, nl);
    }
    return std::string();
}

bool has_hevc_picture(const fs::path& clip) {
    auto movie = mp4::read_mp4_file(clip, mp4::Mp4Detail::Tracks);
    if (!movie.ok()) return false;
    bool hevc = false, avc = false;
    for (const mp4::Mp4Track& t : movie->tracks) {
        // Both HEVC sample entries count: the encoder program writes "hev1", other
        // recorders "hvc1".
        hevc = hevc || t.sample_format == mp4::fourcc("hev1") || t.sample_format == mp4::fourcc("hvc1");
        avc = avc || t.sample_format == mp4::fourcc("avc1");
    }
    return hevc && !avc;
}

void set_import_times(const fs::path& target, std::int64_t seconds) {
    const timespec t{static_cast<std::time_t>(seconds), 0};
    const timespec times[2] = {t, t};
    (void)::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The picks' files in walk order, each once; files imported before are only counted.
std::vector<ImportFile> collect_import_files(const std::vector<Pick>& picks, const fs::path& clip_folder,
                                             const ImportedKeys& keys, ImportResult& result) {
    std::vector<ImportFile> todo;
    std::set<std::string> seen;
    for (const Pick& pick : picks) {
        // Only an absolute folder is walked, in its canonical form: every path the walk
        // finds is then absolute, and none can reach the encoder program as an option.
        const fs::path given(pick.dir);
        std::error_code ec;
        const fs::path dir = given.is_absolute() ? fs::canonical(given, ec) : fs::path();
        struct stat st {};
        if (dir.empty() || ec || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            is_within_folder(dir, clip_folder)) {
            ++result.unsupported;
            continue;
        }
        const ImportWalkPlan plan = import_walk_plan(pick.app, dir);
        std::vector<ImportFile> found;
        walk_import_folder(dir, dir, 0, plan.max_depth, plan.rule, clip_folder, pick.app, found);
        for (ImportFile& f : found) {
            if (!seen.insert(unicode_lower(text::lossy_utf8(f.path.native()))).second) continue;
            if (keys.keys.count(import_key(f)))
                ++result.already;
            else
                todo.push_back(std::move(f));
        }
    }
    return todo;
}

Status import_one_file(const ImportFile& f, const Settings& settings, const fs::path& clip_folder,
                       const std::string& encoder, ImportMode mode, ImportedKeys& keys, ImportResult& result) {
    const std::string game = import_game_name(f);
    fs::path folder = clip_folder;
    if (settings.output_per_game) {
        folder /= "Clips";
        if (game != kImportFallbackGame) folder /= game;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Err("could not create the folder: " + errno_text(ec.value()));
    const auto target = free_import_path(folder, game, f.time_sec, settings.clip_name_date_format);
    if (!target) return Err("no free name for it");
    const std::string key = import_key(f);  // from the path before the transfer
    VANTLE_TRY(transfer_import_file(f, *target, mode, encoder));
    set_import_times(*target, f.time_sec);
    keys.keys.insert(key);
    ++result.imported;
    if (has_hevc_picture(*target)) ++result.hevc;
    return Ok();
}

}  // namespace

Json import_result_json(const ImportResult& r) {
    Json failed = Json::array();
    for (const std::string& f : r.failed) failed.push_back(f);
    return Json{{"imported", r.imported},
                {"already", r.already},
                {"unsupported", r.unsupported},
                {"hevc", r.hevc},
                {"failed", std::move(failed)}};
}

std::optional<std::string> game_from_name_prefix(std::string_view prefix) {
    std::string s(prefix);
    std::replace(s.begin(), s.end(), '_', ' ');
    if (is_generic_folder_name(s)) return std::nullopt;
    return std::string(text::trim(s));
}

std::string import_game_name(const ImportFile& f) {
    const auto candidate = import_game_candidate(f);
    if (!candidate) return std::string(kImportFallbackGame);
    std::string name = sanitize_file_name(*candidate);
    return name.empty() ? std::string(kImportFallbackGame) : name;
}

Status remux_to_mp4(const std::string& encoder, const fs::path& input, const fs::path& output) {
    struct stat st {};
    if (::stat(encoder.c_str(), &st) != 0)
        return Err("converting this clip needs the bundled encoder, which is missing");
    ChildCommand cmd{fs::path(encoder)};
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-protocol_whitelist", "file", "-i",
              input.native(), "-map", "0:v:0", "-map", "0:a?", "-c", "copy", "-movflags", "+faststart",
              output.native()});
    clean_child_env(cmd);
    auto ran = cmd.guarded().output();
    if (!ran.ok()) return Err(ran.error());
    if (ran->status.success()) return Ok();
    (void)::unlink(output.c_str());
    return Err("could not convert it to MP4: " + last_error_line(ran->err));
}

void emit_import_progress(EventSink& sink, std::uint64_t done, std::uint64_t total, std::string_view name) {
    (void)sink.emit("import-progress", Json{{"done", done}, {"total", total}, {"name", name}});
}

ImportResult run_import(const Settings& settings, const std::string& encoder, const std::vector<Pick>& picks,
                        ImportMode mode, ImportedKeys& keys, EventSink& sink) {
    ImportResult result;
    const fs::path clip_folder = clip_folder_or_default(settings);
    const std::vector<ImportFile> todo = collect_import_files(picks, clip_folder, keys, result);
    const std::uint64_t total = todo.size();
    for (std::size_t j = 0; j < todo.size(); ++j) {
        const ImportFile& f = todo[j];
        const std::string name = import_display_name(f.path);
        emit_import_progress(sink, j, total, name);
        if (auto done = import_one_file(f, settings, clip_folder, encoder, mode, keys, result); !done.ok())
            result.failed.push_back(name + ": " + done.error());
        if (j % kImportSaveEvery == kImportSaveEvery - 1) save_imported_keys(keys);
    }
    emit_import_progress(sink, total, total, "");
    return result;
}

Result<Json> import_clips_task(const Settings& settings, const std::string& encoder, const std::vector<Pick>& picks,
                               ImportMode mode, EventSink& sink) {
    if (g_import_running.exchange(true)) return Err("An import is already running.");
    ImportResult result;
    {
        ImportRunningFlag running;
        ImportedKeys keys = load_imported_keys(imports_file_path());
        result = run_import(settings, encoder, picks, mode, keys, sink);
        save_imported_keys(keys);
        write_log_line(fmt::format("import: {} imported, {} already, {} unsupported, {} failed ({})",
                                   result.imported, result.already, result.unsupported, result.failed.size(),
                                   mode == ImportMode::Move ? "Move" : "Copy"));
    }
    Json summary = import_result_json(result);
    (void)sink.emit("import-finished", summary);
    return summary;
}

}  // namespace vantle
