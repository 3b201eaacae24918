/*
 * Installs a caption model, and first an engine where the catalog names an archive, into the
 * captions folder, sending progress to the event sink. The command registers itself in a status
 * shared behind a mutex, which refuses a second install, holds the progress and carries the flag
 * that the cancel command sets. The install then runs its steps and turns their outcome into one
 * closing event. An engine archive is unpacked into a `.partdir` folder and renamed into place
 * only once it is complete, so an interrupted install leaves only leftovers that the next run
 * removes.
 */
#include "captions/install.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "captions/job.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::captions {

namespace fs = std::filesystem;
using json::Json;

namespace {

// These limits apply to the unpacked content, because a small archive can expand to a very large
// one. The entry count includes folders and files that are not unpacked.
constexpr std::uint64_t kMaxEngineEntries = 200;
constexpr std::uint64_t kMaxEngineFileBytes = 150ull * 1024 * 1024;
constexpr std::uint64_t kMaxEngineTotalBytes = 400ull * 1024 * 1024;
constexpr std::string_view kEngineAsset = "whisper-bin-x64.zip";

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// "work-<pid>-<anything>" with a decimal pid: another daemon's work folder when the pid
// is not ours.
bool stale_work_folder(std::string_view name) {
    // "work-4242-ab" counts as stale unless 4242 is our own pid; "work--ab" and "work-42x-ab" do
    // not match the pattern and are left alone.
    if (!name.starts_with("work-")) return false;
    name.remove_prefix(5);
    const auto dash = name.find('-');
    if (dash == std::string_view::npos || dash == 0) return false;
    long long pid = 0;
    for (char c : name.substr(0, dash)) {
        // Stopping once `pid` has passed 10^12 keeps the multiplication below from overflowing on
        // a long run of digits.
        if (c < '0' || c > '9' || pid > 1'000'000'000'000LL) return false;
        pid = pid * 10 + (c - '0');
    }
    return pid != static_cast<long long>(::getpid());
}

void remove_partials_in(const fs::path& folder, bool work_folders) {
    // `ec` belongs to the walk and ends it, so a folder that does not exist is simply skipped.
    // Removals use their own `rm`, so one entry that cannot be deleted does not stop the rest.
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        std::error_code rm;
        if (ends_with(name, ".part"))
            fs::remove(it->path(), rm);
        else if (ends_with(name, ".partdir") || (work_folders && stale_work_folder(name)))
            fs::remove_all(it->path(), rm);
    }
}

web::DownloadProgress progress_report(EventSink& sink, std::string what) {
    // The callback refers to `sink` without owning it, so it must not outlive the sink; `what` is
    // its own copy.
    return [&sink, what = std::move(what)](bool verifying, unsigned pct) {
        report_caption_download(sink, verifying ? "verifying" : "downloading", pct, what);
    };
}

// Another platform's engine archive into `engine-<tag>`; this build never has one.
Result<InstallOutcome> install_archive_engine(EventSink& sink, const CaptionCatalog& catalog, const fs::path& store,
                                              const ArchiveEngine& archive, const web::HttpClient& client,
                                              const std::atomic<bool>& cancel) {
    const std::string folder_name = "engine-" + catalog.engine_tag;
    const fs::path zip_path = store / (folder_name + ".zip");
    const fs::path partdir = store / (folder_name + ".partdir");
    const fs::path folder = store / folder_name;
    VANTLE_ASSIGN_OR_RETURN(web::DownloadOutcome got,
                            web::download_verified_file(client, archive.download, zip_path,
                                                        progress_report(sink, "engine"), cancel));
    if (got == web::DownloadOutcome::Cancelled) return InstallOutcome::Cancelled;
    report_caption_download(sink, "installing", 0, "engine");
    std::error_code ec;
    // Files from an earlier attempt must not end up mixed into this engine.
    fs::remove_all(partdir, ec);
    // The error is held here instead of returned at once, so that the archive is deleted whether
    // or not the unpacking worked.
    Status unpacked = Ok();
    auto names = unpack_engine_archive(zip_path, partdir);
    if (!names.ok()) {
        unpacked = std::move(names).take_error();
    } else {
        const Json record{{"asset", kEngineAsset},
                          {"files", names->size()},
                          {"sha256", archive.download.sha256},
                          {"version", catalog.engine_tag}};
        // The record is written inside the partial folder, after the files, so a folder under its
        // final name has both.
        if (auto w = write_file_atomic(partdir / "install.json", json::dump(record), 0666); !w.ok())
            unpacked = Err("Could not finish the engine install: " + w.error());
    }
    fs::remove(zip_path, ec);
    if (!unpacked.ok()) {
        fs::remove_all(partdir, ec);
        return std::move(unpacked).take_error();
    }
    // A rename cannot replace a folder that has files in it, so any old one goes first.
    fs::remove_all(folder, ec);
    fs::rename(partdir, folder, ec);
    if (ec) {
        // The reason is copied before the cleanup reuses `ec`.
        const std::string why = ec.message();
        fs::remove_all(partdir, ec);
        return Err("Could not finish the engine install: " + why);
    }
    report_caption_download(sink, "installing", 100, "engine");
    // Engines of other versions are no longer used.
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
        // Failures in this cleanup are ignored: the new engine is already in place.
        const std::string name = it->path().filename().string();
        std::error_code rm;
        if (name.starts_with("engine-") && name != folder_name) fs::remove_all(it->path(), rm);
    }
    return InstallOutcome::Completed;
}

Result<InstallOutcome> install_steps(EventSink& sink, const CaptionCatalog& catalog, const fs::path& store,
                                     const CaptionModel& model, const web::HttpClient& client,
                                     const std::atomic<bool>& cancel) {
    // `install_captions` can be called without the command handler, so the check that handler
    // makes is repeated here before anything is created.
    VANTLE_TRY(caption_install_check(catalog, model));
    std::error_code ec;
    fs::create_directories(store, ec);
    if (ec) return Err("Could not create the captions folder: " + ec.message());
    // Clearing leftovers before the downloads means a partial file from an earlier run is not
    // continued.
    clean_caption_leftovers(store);
    // The engine comes before the model, and only when the catalog names an archive and no engine
    // program is found in the store.
    if (const auto* archive = std::get_if<ArchiveEngine>(&catalog.engine);
        archive && !caption_engine_program(store, catalog)) {
        VANTLE_ASSIGN_OR_RETURN(InstallOutcome engine,
                                install_archive_engine(sink, catalog, store, *archive, client, cancel));
        if (engine == InstallOutcome::Cancelled) return InstallOutcome::Cancelled;
    }
    // Covers a cancel that arrives between the two downloads. A finished engine stays in place, so
    // the next install can go straight to the model.
    if (cancel.load()) return InstallOutcome::Cancelled;
    if (caption_model_installed(store, catalog.models, model.id)) return InstallOutcome::Completed;
    VANTLE_ASSIGN_OR_RETURN(web::DownloadOutcome got,
                            web::download_verified_file(client, model.download, caption_model_path(store, model.id),
                                                        progress_report(sink, model.id), cancel));
    return got == web::DownloadOutcome::Cancelled ? InstallOutcome::Cancelled : InstallOutcome::Completed;
}

// Clears the registration whatever way the command ends.
struct DownloadRegistration {
    ~DownloadRegistration() {
        // Emptying `what` is what lets the next install start; dropping `cancel` leaves the cancel
        // command nothing to set.
        CaptionDownloadStatus& status = caption_download_status();
        std::lock_guard lock(status.mu);
        status.what.reset();
        status.cancel.reset();
        status.pct = 0;
    }
};

}  // namespace

// Refuses what could not succeed, before any folder or network is touched: a local engine has to
// exist as a regular file, and downloads have to be pinned. Anything but a `LocalEngine` is taken
// to be an `ArchiveEngine`, so a third kind in the catalog needs a branch here, or `std::get`
// throws.
Status caption_install_check(const CaptionCatalog& catalog, const CaptionModel& model) {
    if (const auto* local = std::get_if<LocalEngine>(&catalog.engine)) {
        std::error_code ec;
        if (!local->program || !fs::is_regular_file(*local->program, ec))
            return Err("This copy of Vantle has no caption engine.");
    } else if (!web::download_is_pinned(std::get<ArchiveEngine>(catalog.engine).download)) {
        return Err("This build cannot download captions yet.");
    }
    if (!web::download_is_pinned(model.download)) return Err("This build cannot download captions yet.");
    return Ok();
}

void report_caption_download(EventSink& sink, std::string_view state, unsigned pct, std::string_view what,
                             std::optional<std::string_view> message) {
    {
        CaptionDownloadStatus& status = caption_download_status();
        std::lock_guard lock(status.mu);
        // Only a registered download is updated. Without this test, a late report or an install
        // run outside the command would look like a registration, and nothing would clear it.
        if (status.what) {
            status.what = std::string(what);
            status.pct = pct;
        }
    }
    // The event is sent after the lock is released, so a slow sink does not hold up the cancel
    // command or a status reader.
    Json payload{{"pct", pct}, {"state", state}, {"what", what}};
    if (message) payload["message"] = *message;
    (void)emit_json(sink, "captions-download", payload);
}

void clean_caption_leftovers(const fs::path& store) {
    // Work folders are looked for in the store itself only; under `models` just the partial
    // downloads are removed.
    remove_partials_in(store, true);
    remove_partials_in(store / "models", false);
}

// Wraps the steps so that each run ends in exactly one closing event, "failed", "cancelled" or
// "done", whichever return the steps took. The outcome is passed on as well, for the caller's own
// reply.
Result<InstallOutcome> install_captions(EventSink& sink, const CaptionCatalog& catalog, const fs::path& store,
                                        const CaptionModel& model, const web::HttpClient& client,
                                        const std::atomic<bool>& cancel) {
    auto outcome = install_steps(sink, catalog, store, model, client, cancel);
    if (!outcome.ok())
        report_caption_download(sink, "failed", 0, model.id, outcome.error());
    else if (*outcome == InstallOutcome::Cancelled)
        report_caption_download(sink, "cancelled", 0, model.id);
    else
        report_caption_download(sink, "done", 100, model.id);
    return outcome;
}

Result<Json> handle_captions_install(EventSink& sink, std::string_view model_arg) {
    // Everything that can be refused without the network is checked before registering, so a wrong
    // model name does not occupy the single download slot.
    VANTLE_ASSIGN_OR_RETURN(std::string id, normalize_caption_model(model_arg));
    VANTLE_ASSIGN_OR_RETURN(fs::path store, captions_folder());
    const CaptionCatalog catalog = caption_catalog();
    const CaptionModel* model = catalog.find(id);
    if (!model) return Err("That caption model does not exist.");
    VANTLE_TRY(caption_install_check(catalog, *model));
    // Shared ownership keeps the flag valid for a cancel that arrives just as the install ends and
    // clears its registration.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
        CaptionDownloadStatus& status = caption_download_status();
        std::lock_guard lock(status.mu);
        // Test and registration happen under one lock; apart, two installs could both find the
        // slot free.
        if (status.what) return Err("A caption download is already running.");
        // An empty text still counts as registered; the first progress report fills in the name.
        status.what = std::string();
        status.pct = 0;
        status.cancel = cancel;
    }
    // Created only after the slot is taken. Any earlier and the return for a running download
    // would clear that download's registration.
    DownloadRegistration registered;
    VANTLE_ASSIGN_OR_RETURN(web::HttpClient client, web::build_download_client());
    write_log_line("captions: install started (" + id + ")");
    auto outcome = install_captions(sink, catalog, store, *model, client, *cancel);
    if (!outcome.ok()) {
        write_log_line("captions: install failed: " + outcome.error());
        return std::move(outcome).take_error();
    }
    // A cancel the user asked for is answered as a normal reply and not as an error.
    if (*outcome == InstallOutcome::Cancelled) {
        write_log_line("captions: install cancelled");
        return Json{{"cancelled", true}, {"installed", false}};
    }
    write_log_line("captions: install finished (" + id + ")");
    return Json{{"installed", true}};
}

// Asks both a running download and a running transcription to stop. It only sets their flags and
// does not wait, so the work ends when it next looks. The two locks are taken one after the other
// and never together, which rules out a deadlock through lock order. The reply is false when
// neither was running.
Json handle_captions_cancel() {
    bool cancelled = false;
    {
        CaptionDownloadStatus& status = caption_download_status();
        std::lock_guard lock(status.mu);
        if (status.what && status.cancel) {
            status.cancel->store(true);
            cancelled = true;
        }
    }
    {
        CaptionJobSlot& slot = caption_job_slot();
        std::lock_guard lock(slot.mu);
        if (slot.cancel) {
            slot.cancel->store(true);
            cancelled = true;
        }
    }
    return Json{{"cancelled", cancelled}};
}

// ---- the engine archive -----------------------------------------------------------

namespace {

struct ZipArchive {
    zip_t* z = nullptr;
    ~ZipArchive() {
        // Discarding closes the archive without writing anything back to it.
        if (z) zip_discard(z);
    }
};
struct ZipFile {
    zip_file_t* f = nullptr;
    ~ZipFile() {
        if (f) zip_fclose(f);
    }
};

bool is_symlink_entry(zip_t* z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    // For entries made on Unix, the upper 16 bits hold the file mode, and the mask keeps its type.
    // A link with mode 0120777 gives 0120000; a regular file with 0100644 gives 0100000 and
    // passes.
    return ((attributes >> 16) & 0170000) == 0120000;
}

// Why an entry name is refused, checked in this order; none for a safe name.
std::optional<std::string> unsafe_name_reason(std::string_view name) {
    for (char32_t c : text::to_u32(text::lossy_utf8(name)))
        if (text::is_control(c)) return "control character in a name";
    if (name.starts_with("/")) return "absolute path";
    // Expects backslashes already turned into slashes, as the caller does. Parts are compared
    // whole, so "a/../b" is refused while "a..b" is allowed.
    const auto parts = text::split(name, '/');
    for (std::string_view part : parts) {
        if (part == "..") return "parent directory";
        // A colon covers both a drive, as in "C:/x", and a named stream after a file name.
        if (part.find(':') != std::string_view::npos) return "drive or stream name";
    }
    if (std::count(name.begin(), name.end(), '/') >= 8) return "path too deep";
    return std::nullopt;
}

// `file` is the last part of `name`. These are rules of Windows file names, which matter because
// the engine files are Windows programs.
std::optional<std::string> unsafe_file_name_reason(std::string_view name, std::string_view file) {
    if (name.find_first_of("\"*<>?|") != std::string_view::npos) return "reserved character";
    if (file.empty() || file.back() == ' ' || file.back() == '.' || file.front() == ' ') return "odd file name";
    const std::string lower = text::ascii_lower(file);
    // The stem ends at the first dot because Windows reserves device names whatever the extension:
    // "nul.tar.dll" gives "nul", and "com1.dll" gives "com1".
    const std::string stem = lower.substr(0, lower.find('.'));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
        (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt"))))
        return "device name";
    return std::nullopt;
}

}  // namespace

// Unpacks only the DLLs and `whisper-cli.exe`, all directly into `target` whatever folder they had
// in the archive, and returns their names. An error part way leaves the files written so far, so
// the caller has to remove `target`.
Result<std::vector<std::string>> unpack_engine_archive(const fs::path& archive, const fs::path& target) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err("Could not open the engine archive: " + errno_text(errno));
    int zerr = 0;
    ZipArchive za;
    // On success the archive owns `fd` and closes it; on failure it is still ours, hence the close
    // below.
    za.z = zip_fdopen(fd, ZIP_RDONLY, &zerr);
    if (!za.z) {
        ::close(fd);
        return Err("The caption engine archive could not be read.");
    }
    const zip_int64_t entries = zip_get_num_entries(za.z, 0);
    if (entries < 0) return Err("The caption engine archive could not be read.");
    if (static_cast<zip_uint64_t>(entries) > kMaxEngineEntries)
        return Err("The caption engine archive is not safe (too many entries).");
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return Err("Could not create the engine folder: " + ec.message());

    auto unsafe = [](std::string_view reason) {
        return Err("The caption engine archive is not safe (" + std::string(reason) + ").");
    };
    std::vector<std::string> written;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(entries); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The raw flag gives the name as stored, without conversion, so the checks below judge the
        // archive's own bytes.
        if (zip_stat_index(za.z, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            return Err("The caption engine archive could not be read.");
        std::string name = st.name;
        // Done before the checks, so that a parent folder written with backslashes is split into
        // parts and found.
        std::replace(name.begin(), name.end(), '\\', '/');
        // The checks come before the filter further down, so one bad name refuses the whole
        // archive even if that entry would not be unpacked.
        if (is_symlink_entry(za.z, i)) return unsafe("link");
        if (auto why = unsafe_name_reason(name)) return unsafe(*why);
        if (name.ends_with("/")) continue;
        const std::string file = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        if (auto why = unsafe_file_name_reason(name, file)) return unsafe(*why);
        const std::string lower = text::ascii_lower(file);
        if (!lower.ends_with(".dll") && lower != "whisper-cli.exe") continue;
        // Dropping the folders can make names collide: "a/x.dll" and "b/X.DLL" would be one file
        // where case is ignored, so the second is refused.
        if (std::any_of(written.begin(), written.end(),
                        [&](const std::string& w) { return text::iequals_ascii(w, file); }))
            return unsafe("duplicate name");
        // An early refusal by the declared size. That size may be missing or wrong, so the loop
        // below counts the real bytes as well.
        if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEngineFileBytes) return unsafe("file too large");

        ZipFile zf;
        zf.f = zip_fopen_index(za.z, i, 0);
        if (!zf.f) return Err("The caption engine archive could not be read.");
        const fs::path out_path = target / file;
        // O_NOFOLLOW makes the open fail if a link already stands at this name, instead of writing
        // through it.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0777);
        if (out < 0) return Err("Could not write the engine: " + errno_text(errno));
        // Closes the file on each way out of the loop body, including the early error returns.
        struct CloseFd {
            int fd;
            ~CloseFd() { ::close(fd); }
        } closer{out};
        std::uint64_t entry_bytes = 0;
        char buf[65536];
        for (;;) {
            const zip_int64_t n = zip_fread(zf.f, buf, sizeof buf);
            if (n < 0) return Err("The caption engine archive could not be read.");
            if (n == 0) break;
            entry_bytes += static_cast<std::uint64_t>(n);
            total += static_cast<std::uint64_t>(n);
            // Both limits are tested before the block is written, so the data on disk stays within
            // them. `total` runs on across entries, while `entry_bytes` starts again with each.
            if (entry_bytes > kMaxEngineFileBytes) return unsafe("file too large");
            if (total > kMaxEngineTotalBytes) return unsafe("too large");
            // A short write may come without an error number; EIO then gives the message a reason.
            if (const WriteOutcome w = write_all(out, buf, static_cast<std::size_t>(n)); !w.ok())
                return Err("Could not write the engine: " + errno_text(w.error ? w.error : EIO));
        }
        written.push_back(file);
    }
    // An archive with only DLLs passes every check above but is of no use without the program.
    if (std::none_of(written.begin(), written.end(),
                     [](const std::string& w) { return text::iequals_ascii(w, "whisper-cli.exe"); }))
        return Err("The caption engine archive does not contain the engine.");
    return written;
}

}  // namespace vantle::captions
