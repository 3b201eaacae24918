/*
 * Works out where the caption engine and the speech models lie on disk and whether they are ready
 * for use. `caption_catalog` describes what should be there, and the other functions compare that
 * description with the store folder at each call, so nothing about readiness is cached.
 * `handle_captions_status` puts these answers together with the progress of a running download.
 * That progress is the one piece of shared state here and is read under its mutex.
 */
#include "captions/store.h"

#include <algorithm>
#include <system_error>

#include "core/folders.h"
#include "json/reader.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::captions {

namespace fs = std::filesystem;
using json::Json;

namespace {

// An error, such as a missing folder or one that may not be entered, counts as no file instead of
// throwing.
bool regular_file_here(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    const auto size = fs::file_size(p, ec);
    if (ec) return std::nullopt;
    return size;
}

}  // namespace

// The pointer leads into `models`, so it is valid only as long as the catalog lives and that
// vector is not changed.
const CaptionModel* CaptionCatalog::find(std::string_view id) const {
    for (const CaptionModel& m : models)
        if (m.id == id) return &m;
    return nullptr;
}

Result<fs::path> captions_folder() {
    auto config = config_dir_path();
    if (!config.ok()) return Err("no config directory");
    return *config / "captions";
}

// The result becomes part of a file name in `caption_model_path`, so only the two listed spellings
// can come out: " Base " gives "base", and anything else is refused.
Result<std::string> normalize_caption_model(std::string_view id) {
    const std::string lowered = text::ascii_lower(text::trim(text::lossy_utf8(id)));
    if (lowered == "base" || lowered == "small") return lowered;
    return Err("That caption model does not exist.");
}

// The first match wins, so a program directly in the folder is preferred to one in a subfolder.
std::optional<fs::path> find_engine_beside(const fs::path& folder) {
    for (const fs::path& candidate : {folder / "vantle-whisper", folder / "whisper" / "vantle-whisper",
                                      folder / "binaries" / "vantle-whisper",
                                      folder / "binaries" / "whisper" / "vantle-whisper"})
        if (regular_file_here(candidate)) return candidate;
    return std::nullopt;
}

// Built afresh on each call, so an engine file added or removed while the daemon runs is noticed.
// The engine is a `LocalEngine` here in every case; when none is found its `program` stays empty,
// which the readiness checks treat as not installed.
CaptionCatalog caption_catalog() {
    CaptionCatalog catalog;
    catalog.models.push_back(CaptionModel{"base", web::pinned_download("caption_model_base")});
    catalog.models.push_back(CaptionModel{"small", web::pinned_download("caption_model_small")});
    // The running program's own file, links resolved, so a daemon started through a
    // link still finds the engine installed beside the real file.
    LocalEngine local;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) local.program = find_engine_beside(self.parent_path());
    catalog.engine = std::move(local);
    return catalog;
}

fs::path caption_model_path(const fs::path& store, std::string_view id) {
    return store / "models" / ("ggml-" + std::string(id) + ".bin");
}

// An unknown id or a download without pins is never installed, whatever lies on disk. Otherwise
// the size must match the pinned one exactly, so a file cut short does not count.
bool caption_model_installed(const fs::path& store, const std::vector<CaptionModel>& models, std::string_view id) {
    auto it = std::find_if(models.begin(), models.end(), [&](const CaptionModel& m) { return m.id == id; });
    if (it == models.end() || !web::download_is_pinned(it->download)) return false;
    const auto size = regular_file_size(caption_model_path(store, id));
    return size && *size == it->download.size;
}

fs::path engine_program_in_folder(const fs::path& store, std::string_view tag) {
    return store / ("engine-" + std::string(tag)) / "whisper-cli.exe";
}

// Counts the regular files directly in the folder; subfolders do not count, and extra files do no
// harm. With `files` = 5, five files besides the record are enough. An error while listing ends
// the count early.
bool engine_folder_complete(const fs::path& store, std::string_view tag, std::uint64_t files) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(store / ("engine-" + std::string(tag)), ec), end; !ec && it != end;
         it.increment(ec)) {
        // The install record describes the folder and is not one of the unpacked files, so
        // counting it would hide one missing file.
        if (it->path().filename() == "install.json") continue;
        std::error_code kind_ec;
        if (fs::is_regular_file(it->path(), kind_ec)) ++count;
    }
    return count >= files;
}

// A local engine only has to exist. An archive engine must also have an install record whose
// digest matches the pinned archive, so an engine unpacked from another archive under the same tag
// is not used.
std::optional<fs::path> caption_engine_program(const fs::path& store, const CaptionCatalog& catalog) {
    if (const auto* local = std::get_if<LocalEngine>(&catalog.engine)) {
        if (local->program && regular_file_here(*local->program)) return local->program;
        return std::nullopt;
    }
    const auto& archive = std::get<ArchiveEngine>(catalog.engine);
    if (!web::download_is_pinned(archive.download)) return std::nullopt;
    const fs::path program = engine_program_in_folder(store, catalog.engine_tag);
    if (!regular_file_here(program)) return std::nullopt;
    auto record_text = read_small_file(program.parent_path() / "install.json", 1024 * 1024);
    if (!record_text.ok()) return std::nullopt;
    auto record = json::parse_json(*record_text);
    if (!record.ok() || !record->is_object()) return std::nullopt;
    auto sha = record->find("sha256");
    if (sha == record->end() || !sha->is_string()) return std::nullopt;
    const std::string& digest = sha->get_ref<const std::string&>();
    if (digest.size() != 64 || !text::iequals_ascii(digest, archive.download.sha256)) return std::nullopt;
    // The file count is an extra check, made only when the record holds one as an unsigned number;
    // without it the digest decides.
    if (auto files = record->find("files"); files != record->end() && files->is_number_unsigned())
        if (!engine_folder_complete(store, catalog.engine_tag, files->get<std::uint64_t>())) return std::nullopt;
    return program;
}

std::string captions_not_ready_message(const CaptionCatalog& catalog) {
    if (const auto* local = std::get_if<LocalEngine>(&catalog.engine)) {
        // With the engine present, what is missing is the model, which a download can supply. A
        // missing local engine cannot be downloaded, so that case gets a different sentence.
        if (local->program && regular_file_here(*local->program)) return "Captions need a one-time download first.";
        return "This copy of Vantle has no caption engine.";
    }
    return "Captions need a one-time download first.";
}

// Never deleted, so a download thread can still report while static objects are being destroyed at
// exit.
CaptionDownloadStatus& caption_download_status() {
    static auto* status = new CaptionDownloadStatus;
    return *status;
}

Result<Json> handle_captions_status() {
    VANTLE_ASSIGN_OR_RETURN(fs::path store, captions_folder());
    std::optional<std::string> what;
    unsigned pct = 0;
    {
        CaptionDownloadStatus& status = caption_download_status();
        // The lock covers only the copying; the file checks below run without it, so a slow disk
        // does not hold up the thread that reports progress.
        std::lock_guard lock(status.mu);
        what = status.what;
        pct = status.pct;
    }
    const CaptionCatalog catalog = caption_catalog();
    Json download = what ? Json{{"active", true}, {"pct", pct}, {"what", *what}} : Json(nullptr);
    Json engine{{"installed", caption_engine_program(store, catalog).has_value()}, {"version", catalog.engine_tag}};
    // Stays true only if everything to be downloaded has pins. A local engine has no download, so
    // then the models alone decide.
    bool pinned = true;
    if (std::holds_alternative<LocalEngine>(catalog.engine))
        engine["bundled"] = true;
    else
        pinned = web::download_is_pinned(std::get<ArchiveEngine>(catalog.engine).download);
    Json models = Json::array();
    for (const CaptionModel& m : catalog.models) {
        pinned = pinned && web::download_is_pinned(m.download);
        // Rounded to the nearest million bytes: 147,499,999 gives 147 and 147,500,000 gives 148.
        models.push_back(Json{{"id", m.id},
                              {"installed", caption_model_installed(store, catalog.models, m.id)},
                              {"mb", (m.download.size + 500'000) / 1'000'000}});
    }
    return Json{{"download", std::move(download)}, {"engine", std::move(engine)}, {"models", std::move(models)},
                {"pinned", pinned}};
}

}  // namespace vantle::captions
