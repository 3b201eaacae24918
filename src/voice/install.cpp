/*
 * Fetches the speech engine and its model, unpacks each into its own folder and reports the
 * outcome to the UI. `voice_install_run` calls `voice_install`, which handles just the parts whose
 * marker is absent: each archive is downloaded to a temporary file, unpacked into a staging folder
 * and renamed into place. The marker goes in after the other files, so its presence means the
 * unpacking ran to its end. The two atomic flags and the mutex-guarded context are shared between
 * threads, and the context has to be set before an install starts, or its events are dropped.
 */
#include "voice/install.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/event_mirrors.h"
#include "core/folders.h"
#include "core/log.h"
#include "json/writer.h"
#include "util/fd_io.h"
#include "util/sha256.h"
#include "voice/listener.h"
#include "voice/recognizer.h"
#include "web/download.h"

namespace vantle::voice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotSafe = "The voice download is not safe to unpack.";
constexpr const char* kUnreadable = "The voice download could not be read.";
// These limits apply to the archive as a whole and to single entries. The byte limits are checked
// against the data really inflated, not against the sizes the archive declares.
constexpr std::int64_t kMaxEntries = 64;
constexpr std::size_t kMaxParts = 6;
constexpr std::uint64_t kMaxEntryBytes = 64ULL << 20;
constexpr std::uint64_t kMaxArchiveBytes = 256ULL << 20;

// The mutex guards the slot below. Both are function-local statics, so they are built on first
// use, whichever thread comes first.
std::mutex& context_mutex() {
    static std::mutex mu;
    return mu;
}
std::optional<VoiceContext>& context_slot() {
    static std::optional<VoiceContext> ctx;
    return ctx;
}

std::string system_error(int err) { return std::strerror(err); }

// `symlink_status` does not follow links, so a symbolic link in place of a marker does not count.
// A missing path gives false rather than an exception, because the error goes to `ec`.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

// An allow-list for one path component. Empty parts are refused, which rules out absolute names
// and doubled slashes: "/a" splits into "" and "a", and the "" fails. Backslashes, colons and
// spaces fail because they are not in the list.
bool name_part_ok(std::string_view part) {
    if (part.empty() || part == "." || part == ".." || part.back() == '.') return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Folds ASCII letters only and does not depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Discards rather than closes: the archive is opened read-only and there is nothing to write back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
// Writes one entry to `dest`, counting bytes as they are copied so that an archive
// that inflates beyond its limits stops before it fills the disk. The engine's
// library is hashed on the way.
Status copy_entry(zip_t* z, zip_uint64_t index, const fs::path& dest, std::uint64_t& archive_total, Sha256* hasher) {
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return Err("Could not unpack: " + ec.message());
    FdCloser out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return Err("Could not unpack: " + system_error(errno));
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
    if (!in) return Err(kUnreadable);
    std::vector<char> buf(1 << 16);
    std::uint64_t entry_total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
        if (n < 0) return Err(kUnreadable);
        if (n == 0) break;
        // `entry_total` starts at zero for each entry, while `archive_total` belongs to the caller
        // and grows across all entries. Both are checked before the write, so the block that
        // crosses a limit never reaches the disk.
        entry_total += static_cast<std::uint64_t>(n);
        archive_total += static_cast<std::uint64_t>(n);
        if (entry_total > kMaxEntryBytes || archive_total > kMaxArchiveBytes) return Err(kNotSafe);
        if (hasher != nullptr) hasher->update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        // `write` may take fewer bytes than asked, so the loop goes on from `done`. An interrupted
        // call is repeated and does not count as a failure.
        for (zip_int64_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return Err(kUnreadable);
            done += w;
        }
    }
    // Closed by hand because `close` can report a write error that a destructor would swallow. The
    // exchange leaves -1 behind, so the descriptor is not closed a second time.
    if (::close(std::exchange(out.fd, -1)) != 0) return Err(kUnreadable);
    return {};
}

// Checks and copies entry by entry, so an entry refused late leaves earlier ones in `staging`;
// `voice_unpack` clears them away. The staging folder itself is created by the first `copy_entry`.
Status unpack_into_staging(const fs::path& archive, const fs::path& staging, VoiceArchiveRule rule) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &err));
    if (!z) return Err(kUnreadable);
    const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
    if (entries > kMaxEntries) return Err(kNotSafe);
    if (entries <= 0) return Err(kUnreadable);
    std::uint64_t total = 0;
    bool written = false;
    std::optional<std::string> engine_digest;
    for (zip_int64_t i = 0; i < entries; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z.get(), index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) return Err(kUnreadable);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(z.get(), index, 0, &opsys, &attributes) != 0) return Err(kUnreadable);
        // For entries made on Unix, the upper 16 bits of the attributes hold the file mode. A mode
        // of 0120777 masks to 0120000, a symbolic link, which could lead later writes out of the
        // staging folder.
        if (opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000) return Err(kNotSafe);

        std::string_view name = st.name;
        const bool folder = name.ends_with('/');
        while (name.ends_with('/')) name.remove_suffix(1);
        std::vector<std::string_view> parts;
        // Splits at each slash and keeps empty parts, so that `name_part_ok` gets to see and
        // refuse them.
        for (std::size_t start = 0;;) {
            const std::size_t slash = name.find('/', start);
            parts.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        if (parts.size() > kMaxParts) return Err(kNotSafe);
        for (auto part : parts)
            if (!name_part_ok(part)) return Err(kNotSafe);
        // Folder entries are skipped only after their names were checked, so one bad folder name
        // still refuses the archive. Real folders are made by `copy_entry` as files need them.
        if (folder) continue;

        fs::path dest;
        if (rule == VoiceArchiveRule::Engine) {
            // The library must sit exactly one folder deep: "x/<library>" is taken, while
            // "<library>" and "x/y/<library>" are passed over. Other entries of the engine archive
            // are ignored, not refused.
            if (parts.size() != 2 || !iequals(parts[1], kEngineLibraryName)) continue;
            dest = staging / std::string(parts[1]);
        } else {
            // The archive's top folder is dropped: "m/a/b" lands in `staging`/a/b. Files lying
            // beside that folder have no second part and are skipped.
            if (parts.size() < 2) continue;
            dest = staging;
            for (std::size_t k = 1; k < parts.size(); ++k) dest /= std::string(parts[k]);
        }
        Sha256 hasher;
        const bool is_engine = rule == VoiceArchiveRule::Engine;
        if (auto s = copy_entry(z.get(), index, dest, total, is_engine ? &hasher : nullptr); !s) return s;
        if (is_engine) {
            // The loader reads the library by its exact name: a case variant is kept
            // under the name the loader uses.
            if (dest.filename() != kEngineLibraryName) {
                std::error_code ec;
                fs::rename(dest, staging / std::string(kEngineLibraryName), ec);
                if (ec) return Err("Could not unpack: " + ec.message());
            }
            // If several entries match, each replaces the one before under the loader's name, and
            // the digest kept is that of the last, which is the file that stays.
            engine_digest = digest_hex(hasher.finish());
        }
        written = true;
    }
    // An archive with valid names but no wanted file must fail here, before a marker is made for
    // it.
    if (!written) return Err(kUnreadable);
    // The marker is the last file written. For the model it stays empty; for the engine it holds
    // the hex digest that `voice_engine_load` compares with the library.
    FdCloser marker{::open((staging / std::string(kCompleteMarker)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           0666)};
    if (marker.fd < 0) return Err("Could not finish the install: " + system_error(errno));
    if (engine_digest && ::write(marker.fd, engine_digest->data(), engine_digest->size()) !=
                             static_cast<ssize_t>(engine_digest->size()))
        return Err("Could not finish the install: " + system_error(errno));
    return {};
}

// `tmp` and `target` both lie under `dir`. The temporary archive is removed whether or not the
// unpacking worked, so a retry downloads it afresh.
Status fetch_and_unpack(const web::HttpClient& client, const fs::path& dir, const web::DownloadSpec& spec,
                        std::string_view tmp_name, std::string_view target, VoiceArchiveRule rule) {
    const auto tmp = dir / std::string(tmp_name);
    const std::atomic<bool> never_cancelled{false};
    auto fetched = web::download_verified_file(client, spec, tmp, [](bool, unsigned) {}, never_cancelled);
    if (!fetched) return Err(fetched.error());
    if (*fetched == web::DownloadOutcome::Cancelled) return Err("The download was cancelled.");
    auto unpacked = voice_unpack(dir, tmp, dir / std::string(target), rule);
    std::error_code ec;
    fs::remove(tmp, ec);
    return unpacked;
}

}  // namespace

std::atomic<bool>& voice_install_running() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& voice_install_failed() {
    static std::atomic<bool> flag{false};
    return flag;
}

void voice_set_context(const SinkHandle& sink, const StateHandle& state) {
    std::lock_guard lk(context_mutex());
    // The first context wins; later calls change nothing, even with other handles.
    if (!context_slot()) context_slot() = VoiceContext{sink, state};
}

std::optional<VoiceContext> voice_context() {
    std::lock_guard lk(context_mutex());
    // Returns a copy, so callers use the sink and the state without holding this mutex.
    return context_slot();
}

void voice_emit_state(std::string_view state, std::optional<std::string> message) {
    auto ctx = voice_context();
    if (!ctx || !ctx->sink) return;
    json::Json payload = json::Json::object();
    // `message` is always present in the payload, as null when there is none.
    payload["message"] = message ? json::Json(*message) : json::Json(nullptr);
    payload["state"] = std::string(state);
    (void)ctx->sink->emit("voice-command", payload);
}

std::optional<fs::path> voice_dir() {
    auto config = config_dir_path();
    if (!config) return std::nullopt;
    return *config / "voice";
}

bool voice_install_complete(const fs::path& dir) {
    return is_regular(dir / std::string(kEngineFolder) / std::string(kCompleteMarker)) &&
           is_regular(dir / std::string(kModelFolder) / std::string(kCompleteMarker));
}

Status voice_unpack(const fs::path& voice_folder, const fs::path& archive, const fs::path& target,
                    VoiceArchiveRule rule) {
    const auto staging = voice_folder / "unpacking";
    std::error_code ec;
    // Clears what an interrupted run may have left, so that old files cannot slip into this
    // install.
    fs::remove_all(staging, ec);
    auto status = unpack_into_staging(archive, staging, rule);
    if (!status) {
        fs::remove_all(staging, ec);
        return status;
    }
    // The old target goes only after staging is complete, and it has to go, because a rename
    // cannot replace a folder that still has files in it.
    fs::remove_all(target, ec);
    fs::rename(staging, target, ec);
    if (ec) return Err("Could not finish the install: " + ec.message());
    return {};
}

Status voice_install(const fs::path& dir) {
    // Each part is judged by itself. If the engine succeeds and the model fails, the next run
    // fetches the model alone.
    const bool need_engine = !is_regular(dir / std::string(kEngineFolder) / std::string(kCompleteMarker));
    const bool need_model = !is_regular(dir / std::string(kModelFolder) / std::string(kCompleteMarker));
    const auto engine = web::pinned_download("voice_engine");
    const auto model = web::pinned_download("voice_model");
    // The addresses and digests are build settings: without them nothing is fetched.
    if ((need_engine && !web::download_is_pinned(engine)) || (need_model && !web::download_is_pinned(model)))
        return Err("This build cannot download the voice engine yet.");
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err("Could not create the voice folder: " + ec.message());
    auto client = web::build_download_client();
    if (!client) return Err(client.error());
    if (need_engine) {
        if (auto s = fetch_and_unpack(*client, dir, engine, "engine.zip.tmp", kEngineFolder, VoiceArchiveRule::Engine);
            !s)
            return s;
    }
    if (need_model) {
        if (auto s = fetch_and_unpack(*client, dir, model, "model.zip.tmp", kModelFolder, VoiceArchiveRule::Model); !s)
            return s;
    }
    return {};
}

void voice_install_run(const fs::path& dir) {
    voice_emit_state("downloading");
    auto status = voice_install(dir);
    // Cleared on success and failure alike, before the outcome is reported; while it is set,
    // `voice_start` starts no other install.
    voice_install_running().store(false);
    if (!status) {
        write_log_line("voice: install failed: " + status.error());
        voice_install_failed().store(true);
        voice_emit_state("failed", status.error());
        return;
    }
    write_log_line("voice: engine and model installed");
    voice_emit_state("ready");
    auto ctx = voice_context();
    if (!ctx || !ctx->state) return;
    bool game = false;
    {
        auto g = lock_or_recover(*ctx->state);
        game = g->game.has_value();
    }
    // The download may take long, so the game and the switch are looked at again now: voice
    // commands may have been turned off or the game may have ended meanwhile. The state lock is
    // already released here.
    if (game && event_mirrors().voice_running.load()) voice_spawn_listener();
}

void reset_voice_for_tests() {
    std::lock_guard lk(context_mutex());
    context_slot().reset();
    voice_install_running().store(false);
    voice_install_failed().store(false);
}

}  // namespace vantle::voice
