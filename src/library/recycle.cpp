/*
 * Moves deleted files into a bin folder inside their root, and lists, expires or restores them
 * from there. A take-in makes an entry folder, writes its note and only then moves the files;
 * listing, pruning and restoring later find the entry again by its folder name and that note. The
 * remembered roots let the bins of folders that have left the settings still be found. Callers
 * share a name counter and two mutexes, one for the small bin files and one for the cleanup log.
 * Neither mutex is recursive, so helpers that run under a lock must not take it again.
 */
#include "library/recycle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/folders.h"
#include "library/clip_paths.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

// Entries of every caller share one counter, so two take-ins never pick one name.
std::atomic<std::uint64_t> g_bin_counter{0};
// Writers of the bin's small files: `recycle-roots.json` (a read, a change and a
// write) and the entry notes.
std::mutex g_roots_mu;
// Writers of the cleanup log (its rotation and the line).
std::mutex g_cleanup_mu;

// An error code without a value becomes EIO, so the message never describes a success.
int bin_errno(const std::error_code& ec) { return ec.value() != 0 ? ec.value() : EIO; }

// Looks at a link itself, not at its target: a dangling link still counts as an existing name, and
// a link to a folder does not count as a folder.
bool bin_lstat(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool bin_exists(const fs::path& p) {
    struct stat st {};
    return bin_lstat(p, st);
}

bool bin_is_dir(const fs::path& p) {
    struct stat st {};
    return bin_lstat(p, st) && S_ISDIR(st.st_mode);
}

// The names in a folder (without "." and ".."), sorted; none when it cannot be read.
std::optional<std::vector<std::string>> bin_folder_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.emplace_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The copy is flushed before the source goes. If the source cannot be removed, the copy is dropped
// again, so the file does not end up in both places; `errno` is saved first because the second
// unlink may change it.
Status copy_then_unlink(const fs::path& from, const fs::path& to) {
    VANTLE_TRY(copy_to_new_file(from, to, true));
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return Err(errno_text(e));
    }
    return Ok();
}

// For example `1700000000-4242-0`. The process id keeps two processes apart within one second, and
// the result uses only characters that `is_recycle_entry_id` accepts.
std::string bin_entry_name(std::uint64_t seconds, std::uint64_t n) {
    return fmt::format("{}-{}-{}", seconds, static_cast<long>(::getpid()), n);
}

std::uint64_t bin_file_size(const fs::path& p) {
    struct stat st {};
    if (!bin_lstat(p, st)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

const Json* bin_member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Takes only whole numbers that are not negative: -1, 1.5 and "5" all give none.
std::optional<std::uint64_t> bin_unsigned(const Json* v) {
    if (!v || !v->is_number_unsigned()) return std::nullopt;
    return v->get<std::uint64_t>();
}

// Newest first; equal times by id, bytewise.
bool bin_entry_order(const RecycleEntry& a, const RecycleEntry& b) {
    if (a.deleted_at != b.deleted_at) return a.deleted_at > b.deleted_at;
    return a.id < b.id;
}

// A folder that cannot be resolved, such as one on an absent drive, is compared by its tidied
// text, so `/clips/` and `/clips` are one root. The size check keeps `/` itself from becoming
// empty.
std::string bin_root_key(const fs::path& root) {
    std::error_code ec;
    const fs::path c = fs::canonical(root, ec);
    if (!ec) return c.native();
    std::string t = root.lexically_normal().native();
    while (t.size() > 1 && t.back() == '/') t.pop_back();
    return t;
}

// An empty path means there is no configuration folder; the users of this path check for that
// before reading or writing.
fs::path remembered_roots_file() {
    auto dir = config_dir_path();
    return dir.ok() ? *dir / "recycle-roots.json" : fs::path();
}

// The caller holds `g_roots_mu`.
void write_roots_file(const fs::path& file, const std::vector<fs::path>& roots) {
    Json arr = Json::array();
    for (const auto& r : roots) arr.push_back(r.native());
    (void)write_file_atomic(file, json::dump(arr));
}

std::string bin_kind_message(std::string_view pattern, std::string_view kind) {
    return fmt::format(fmt::runtime(pattern), kind);
}

// Compares whole path parts, so a name like `a..b` is accepted.
bool bin_has_dotdot(const fs::path& p) {
    for (const auto& part : p)
        if (part == "..") return true;
    return false;
}

constexpr std::string_view kNotInBin = "That clip is no longer in the bin.";

}  // namespace

// ---- Files -----------------------------------------------------------------------

Status copy_to_new_file(const fs::path& from, const fs::path& to, bool sync) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return Err(errno_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int e = errno;
        ::close(in);
        return Err(errno_text(e));
    }
    // O_EXCL makes the open fail when `to` exists. The cleanup at the end therefore removes only a
    // file that this call created.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        const int e = errno;
        ::close(in);
        return Err(errno_text(e));
    }
    int err = copy_fd_all(in, out);
    // The copy keeps the file's time: retention and the lists go by it.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // Set after the last write, which would otherwise change the modification time again. A
    // failure here does not fail the copy.
    if (err == 0) (void)::futimens(out, times);
    if (err == 0 && sync && ::fsync(out) != 0) err = errno;
    // Closing can report a write error that came late, so it counts as a failed copy too.
    if (::close(out) != 0 && err == 0) err = errno;
    ::close(in);
    if (err != 0) {
        ::unlink(to.c_str());
        return Err(errno_text(err));
    }
    return Ok();
}

// The rename replaces a file already at `to`, while the copy refuses one. A caller that must not
// overwrite has to check the name first, as the restore does.
Status move_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
    // Only "different file system" leads to the copy; other errors are returned with the source
    // still in place.
    if (errno != EXDEV) return Err(errno_text(errno));
    return copy_then_unlink(from, to);
}

Result<std::string> make_fresh_folder(const fs::path& parent, const std::function<std::string()>& next_name) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return Err(errno_text(bin_errno(ec)));
    // mkdir either creates the folder or fails, so two callers cannot both get the same one. Only
    // a taken name is tried again, at most 10,000 times; a full disk or a missing permission ends
    // the loop at once.
    for (int tries = 0; tries < 10'000; ++tries) {
        std::string name = next_name();
        if (::mkdir((parent / name).c_str(), 0777) == 0) return name;
        if (errno != EEXIST) return Err(errno_text(errno));
    }
    return Err(errno_text(EEXIST));
}

std::uint64_t wall_seconds_now() {
    const timespec ts = now_wall_timespec();
    return ts.tv_sec > 0 ? static_cast<std::uint64_t>(ts.tv_sec) : 0;
}

// ---- Entries ---------------------------------------------------------------------

bool is_recycle_entry_id(std::string_view name) {
    // Neither a dot nor a slash passes, so an accepted id joined to the bin's path names a direct
    // child of the bin.
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string recycle_kind(const fs::path& path) {
    const auto name = file_name_of(path);
    if (!name) return "clip";
    const auto ext = name_extension(*name);
    if (!ext || !text::is_valid_utf8(*ext)) return "clip";
    for (const char* pic : {"png", "jpg", "jpeg", "webp", "bmp"})
        if (text::iequals_ascii(*ext, pic)) return "screenshot";
    return "clip";
}

std::string recycle_meta_text(const Meta& meta) {
    std::string out = "{";
    json::append_key(out, "original");
    json::append_string(out, meta.original);
    // The doubled brace at the end is fmt's escape for the one that closes the object opened by
    // hand above.
    out += fmt::format(",\"deleted_at\":{},\"size_bytes\":{},\"by_user\":{}}}", meta.deleted_at, meta.size_bytes,
                       meta.by_user ? "true" : "false");
    return out;
}

// The array form holds the same values by position: `["/clips/a.mp4",1700000000,10]` is a 10-byte
// item with `by_user` false, and a fourth element would set that flag.
std::optional<Meta> parse_recycle_meta(std::string_view text) {
    auto parsed = json::parse_json(text);
    if (!parsed.ok()) return std::nullopt;
    const Json& v = *parsed;
    const Json *original = nullptr, *deleted = nullptr, *size = nullptr, *by_user = nullptr;
    if (v.is_object()) {
        original = bin_member(v, "original");
        deleted = bin_member(v, "deleted_at");
        size = bin_member(v, "size_bytes");
        by_user = bin_member(v, "by_user");
    } else if (v.is_array() && (v.size() == 3 || v.size() == 4)) {
        original = &v[0];
        deleted = &v[1];
        size = &v[2];
        if (v.size() == 4) by_user = &v[3];
    } else {
        return std::nullopt;
    }
    if (!original || !original->is_string()) return std::nullopt;
    const auto d = bin_unsigned(deleted);
    const auto s = bin_unsigned(size);
    if (!d || !s) return std::nullopt;
    // A missing flag means false, but one of another type, null included, makes the whole note
    // invalid.
    if (by_user && !by_user->is_boolean()) return std::nullopt;
    return Meta{original->get<std::string>(), *d, *s, by_user && by_user->get<bool>()};
}

std::optional<Meta> read_recycle_meta(const fs::path& entry) {
    auto text = read_small_file(entry / std::string(kRecycleNoteName), 1 << 20);
    // An unreadable note and an invalid one look the same to callers: the entry is not listed, and
    // pruning may treat it as a leftover.
    if (!text.ok()) return std::nullopt;
    return parse_recycle_meta(*text);
}

// The note must be written before the main file moves. Pruning deletes old entry folders without a
// note, so a clip moved in first could be lost if the process stopped in between.
Result<fs::path> take_into_bin(const fs::path& root, const std::vector<FileMove>& files, bool by_user) {
    if (files.empty()) return Err("nothing to take in");
    const auto main_name = file_name_of(files.front().first);
    if (!main_name) return Err("clip has no file name");
    const fs::path bin = root / std::string(kRecycleDirName);
    const std::uint64_t seconds = wall_seconds_now();
    auto made = make_fresh_folder(bin, [seconds] { return bin_entry_name(seconds, g_bin_counter.fetch_add(1)); });
    if (!made.ok()) return Err("create bin entry: " + made.error());
    const fs::path entry = bin / *made;

    std::uint64_t size = 0;
    // Measured at the current paths, before the moves. A file that cannot be examined adds 0.
    for (const auto& f : files) size += bin_file_size(f.second);
    const Meta meta{text::lossy_utf8(files.front().first.native()), seconds, size, by_user};
    Status written = Ok();
    {
        std::lock_guard<std::mutex> lk(g_roots_mu);
        written = write_file_atomic(entry / std::string(kRecycleNoteName), recycle_meta_text(meta));
    }
    if (auto& w = written; !w.ok()) {
        std::error_code ec;
        fs::remove_all(entry, ec);
        return Err("write bin note: " + w.error());
    }
    // When this move fails the main file is still at its source, so the entry holds only the note
    // and can be removed whole.
    if (auto m = move_file(files.front().second, entry / *main_name); !m.ok()) {
        std::error_code ec;
        fs::remove_all(entry, ec);
        return Err(fmt::format("move {}: {}", files.front().second.native(), m.error()));
    }
    // A further file that fails to move stays where it is, and the take-in still succeeds.
    for (std::size_t i = 1; i < files.size(); ++i) {
        const auto name = file_name_of(files[i].first);
        if (name) (void)move_file(files[i].second, entry / *name);
    }
    return entry;
}

Result<fs::path> recycle_files(const fs::path& root, const std::vector<FileMove>& files) {
    auto entry = take_into_bin(root, files, true);
    // Only a successful take-in is remembered; `all_recycle_roots` then finds this bin even after
    // the folder is dropped from the settings.
    if (entry.ok()) remember_recycle_root(root);
    return entry;
}

// ---- Roots -----------------------------------------------------------------------

std::vector<fs::path> recycle_roots(const Settings& settings) {
    std::vector<fs::path> roots = output_folders(settings);
    const std::string shots(text::trim(text::lossy_utf8(settings.screenshot_dir)));
    if (!shots.empty()) roots.emplace_back(shots);
    return roots;
}

// A missing or damaged file gives an empty list, and elements that are not strings are skipped.
// This takes no lock, because `remember_recycle_root_in` calls it while holding `g_roots_mu`.
std::vector<fs::path> load_remembered_roots_from(const fs::path& file) {
    std::vector<fs::path> out;
    auto bytes = read_small_file(file, 4 << 20);
    if (!bytes.ok()) return out;
    auto parsed = json::parse_json(text::lossy_utf8(*bytes));
    if (!parsed.ok() || !parsed->is_array()) return out;
    for (const auto& v : *parsed)
        if (v.is_string()) out.emplace_back(v.get<std::string>());
    return out;
}

void remember_recycle_root_in(const fs::path& file, const fs::path& root) {
    if (file.empty()) return;
    std::lock_guard<std::mutex> lk(g_roots_mu);
    std::vector<fs::path> roots = load_remembered_roots_from(file);
    // The list is stored as JSON text, so the root is compared in the form it would have there. A
    // root already listed keeps its place and causes no write.
    const std::string text = text::lossy_utf8(root.native());
    for (const auto& r : roots)
        if (r.native() == text) return;
    const bool full = roots.size() >= kRememberedRootsMax;
    roots.emplace_back(text);
    // With 32 roots stored, the new one makes 33 and the oldest is erased. Without the `full`
    // check, `end() - 32` would point before the start of a shorter list.
    if (full) roots.erase(roots.begin(), roots.end() - kRememberedRootsMax);
    write_roots_file(file, roots);
}

void remember_recycle_root(const fs::path& root) { remember_recycle_root_in(remembered_roots_file(), root); }

std::vector<fs::path> load_remembered_roots() {
    const fs::path file = remembered_roots_file();
    return file.empty() ? std::vector<fs::path>{} : load_remembered_roots_from(file);
}

void save_remembered_roots(const std::vector<fs::path>& roots) {
    const fs::path file = remembered_roots_file();
    if (file.empty()) return;
    std::lock_guard<std::mutex> lk(g_roots_mu);
    write_roots_file(file, roots);
}

// The key serves only for comparing: the answer keeps the path as first given, and the configured
// spelling wins because those roots are added first.
std::vector<fs::path> all_recycle_roots(const Settings& settings) {
    std::vector<fs::path> out;
    std::vector<std::string> keys;
    auto add = [&](const fs::path& r) {
        if (r.empty()) return;
        std::string k = bin_root_key(r);
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) return;
        keys.push_back(std::move(k));
        out.push_back(r);
    };
    for (const auto& r : recycle_roots(settings)) add(r);
    for (const auto& r : load_remembered_roots()) add(r);
    return out;
}

// ---- Listing and expiry ----------------------------------------------------------

std::vector<RecycleEntry> list_recycle_entries(const fs::path& root) {
    std::vector<RecycleEntry> out;
    const fs::path bin = root / std::string(kRecycleDirName);
    const auto names = bin_folder_names(bin);
    if (!names) return out;
    for (const auto& id : *names) {
        if (!is_recycle_entry_id(id)) continue;
        const auto meta = read_recycle_meta(bin / id);
        // An entry without a usable note is left out here; `prune_bin` decides what becomes of it.
        if (!meta) continue;
        RecycleEntry e;
        e.id = id;
        e.name = file_name_of(fs::path(meta->original)).value_or(id);
        e.original = meta->original;
        e.root = root.native();
        e.kind = recycle_kind(fs::path(meta->original));
        e.deleted_at = meta->deleted_at;
        e.size_bytes = meta->size_bytes;
        e.by_user = meta->by_user;
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), bin_entry_order);
    return out;
}

std::size_t prune_bin(const fs::path& root, std::uint64_t keep_seconds, std::uint64_t now_seconds) {
    const fs::path bin = root / std::string(kRecycleDirName);
    std::size_t removed = 0;
    const auto entries = list_recycle_entries(root);
    for (const auto& e : entries) {
        // A delete time in the future, as after a clock change, counts as age 0; the unsigned
        // subtraction would otherwise wrap to a huge age.
        const std::uint64_t age = now_seconds > e.deleted_at ? now_seconds - e.deleted_at : 0;
        // With `keep_seconds` 604,800, an item moved by retention goes at exactly 7 days, while a
        // user delete of the same age stays until 2,592,000 seconds.
        const std::uint64_t limit = e.by_user ? kUserDeleteKeepSeconds : keep_seconds;
        if (age < limit) continue;
        std::error_code ec;
        fs::remove_all(bin / e.id, ec);
        // An entry that could not be removed completely is neither logged nor counted.
        if (ec) continue;
        append_cleanup_log("emptied from the bin for good: " + e.original);
        ++removed;
    }
    // Holds the ids listed before the removals, including those whose removal failed. An entry
    // that lost its note to a partial removal is therefore not taken for a leftover in the same
    // run.
    std::vector<std::string> listed;
    listed.reserve(entries.size());
    for (const auto& e : entries) listed.push_back(e.id);
    // The entries come in order of time, but the binary search needs the ids in byte order.
    std::sort(listed.begin(), listed.end());
    // Leftovers of a take-in that stopped between the folder and its note.
    if (const auto names = bin_folder_names(bin)) {
        // Uses the real clock and not `now_seconds`: `empty_recycled` passes the largest number
        // there, which would make a folder created a moment ago look old.
        const std::int64_t now_wall_sec = static_cast<std::int64_t>(wall_seconds_now());
        for (const auto& id : *names) {
            if (!is_recycle_entry_id(id)) continue;
            // An entry the list read a note of is no leftover: its note is not read twice.
            if (std::binary_search(listed.begin(), listed.end(), id)) continue;
            const fs::path entry = bin / id;
            // Reads again because a take-in may have written its note since the listing.
            if (read_recycle_meta(entry)) continue;
            struct stat st {};
            if (!bin_lstat(entry, st)) continue;
            // A folder changed within the last hour may belong to a take-in that is still running.
            if (static_cast<std::int64_t>(st.st_mtim.tv_sec) > now_wall_sec - 3600) continue;
            std::error_code ec;
            fs::remove_all(entry, ec);
            if (!ec) ++removed;
        }
    }
    (void)::rmdir(bin.c_str());
    return removed;
}

// ---- Cleanup log and star --------------------------------------------------------

void append_cleanup_log_in(const fs::path& logs_dir, std::string_view text) {
    std::lock_guard<std::mutex> lk(g_cleanup_mu);
    std::error_code ec;
    fs::create_directories(logs_dir, ec);
    if (ec) return;
    const fs::path file = logs_dir / "cleanup.log";
    struct stat st {};
    // The rename replaces the previous `cleanup.prev.log`, so at most one older log is kept. It
    // comes before the open, so the new line starts a fresh file.
    if (::stat(file.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kCleanupLogRotateAbove)
        (void)::rename(file.c_str(), (logs_dir / "cleanup.prev.log").c_str());
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const std::time_t secs = now_wall_timespec().tv_sec;
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&secs, &local)) std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = stamp;
    line += ' ';
    line += text;
    line += '\n';
    (void)write_all(fd, line);
    ::close(fd);
}

void append_cleanup_log(std::string_view text) {
    auto logs = logs_dir_path();
    if (logs.ok()) append_cleanup_log_in(*logs, text);
}

void write_star_marker(const fs::path& path) {
    const fs::path star = sidecar_path(path, "star");
    struct stat st {};
    if (bin_lstat(star, st) && S_ISREG(st.st_mode)) return;
    // Without O_TRUNC, a file that appeared since the check keeps its content; a link of that name
    // makes the open fail.
    const int fd = ::open(star.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// ---- Commands --------------------------------------------------------------------

Json recycle_entry_json(const RecycleEntry& e) {
    return Json{{"by_user", e.by_user}, {"deleted_at", e.deleted_at}, {"id", e.id},
                {"kind", e.kind},       {"name", e.name},             {"original", e.original},
                {"root", e.root},       {"size_bytes", e.size_bytes}};
}

Json list_recycled_json(const Settings& settings) {
    std::vector<RecycleEntry> all;
    for (const auto& root : all_recycle_roots(settings)) {
        auto part = list_recycle_entries(root);
        all.insert(all.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
    }
    // Each root's part is already sorted, but the joined list is not. Entries of different roots
    // with the same time and id stay in root order.
    std::stable_sort(all.begin(), all.end(), bin_entry_order);
    Json out = Json::array();
    for (const auto& e : all) out.push_back(recycle_entry_json(e));
    return out;
}

// The largest possible "now" makes the age of a normal entry exceed even the 30 days of user
// deletes, and a limit of 0 lets the others go at any age. Folders without a note still have to be
// an hour old.
std::size_t empty_recycled(const Settings& settings) {
    std::size_t n = 0;
    for (const auto& root : all_recycle_roots(settings))
        n += prune_bin(root, 0, std::numeric_limits<std::uint64_t>::max());
    return n;
}

Status restore_recycled(const Settings& settings, std::string_view id, EventSink& sink) {
    return restore_recycled_in(all_recycle_roots(settings), id, sink);
}

// The checks on the id, the note, the target folder and the name come before any file is moved. If
// the id exists under several roots, the first root wins.
Status restore_recycled_in(const std::vector<fs::path>& roots, std::string_view id, EventSink& sink) {
    if (!is_recycle_entry_id(id)) return Err("That is not a deleted clip.");
    const fs::path* root = nullptr;
    for (const auto& r : roots)
        if (bin_is_dir(r / std::string(kRecycleDirName) / std::string(id))) {
            root = &r;
            break;
        }
    if (!root) return Err(std::string(kNotInBin));
    const fs::path entry = *root / std::string(kRecycleDirName) / std::string(id);
    const auto meta = read_recycle_meta(entry);
    if (!meta) return Err(std::string(kNotInBin));

    const fs::path original(meta->original);
    const std::string kind = recycle_kind(original);
    // The note is only a file in the bin: it may send a file nowhere but back into the
    // folder it was deleted from, also once links are resolved.
    bool inside = !bin_has_dotdot(original) && path_is_inside(original, *root);
    if (inside) {
        std::error_code ec1, ec2;
        // The text check alone would accept `/clips/old/a.mp4` when `/clips/old` is a link to a
        // folder elsewhere. The parent may have been deleted, so it is resolved only as far as it
        // exists; the root must exist in full.
        const fs::path real_parent = fs::weakly_canonical(original.parent_path(), ec1);
        const fs::path real_root = fs::canonical(*root, ec2);
        inside = !ec1 && !ec2 && path_is_within(real_parent, real_root);
    }
    if (!inside)
        return Err(bin_kind_message(
            "That {}'s old location is outside the folder it was deleted from, so it was not put back.", kind));
    const std::string exists_now =
        bin_kind_message("A {} with that name exists now, so the deleted one was not put back.", kind);
    // This tests the name in the note; the test is repeated below for the file's real name, which
    // can differ in its bytes.
    if (bin_exists(original)) return Err(exists_now);

    // The note keeps the name as text; the file in the entry keeps its own bytes.
    const auto wanted = file_name_of(original);
    const auto items = bin_folder_names(entry);
    std::optional<std::string> main_name;
    if (wanted && items) {
        // The first pass wants the exact bytes. The second compares the replaced form, which finds
        // a file whose name is not valid UTF-8, since the note holds replacement characters in
        // place of its bad bytes.
        for (int pass = 0; pass < 2 && !main_name; ++pass)
            for (const auto& n : *items) {
                if (n == kRecycleNoteName) continue;
                if (pass == 0 ? n != *wanted : text::lossy_utf8(n) != *wanted) continue;
                struct stat st {};
                // A folder or a link with the right name is not accepted as the main file.
                if (bin_lstat(entry / n, st) && S_ISREG(st.st_mode)) {
                    main_name = n;
                    break;
                }
            }
    }
    if (!main_name) {
        // Only an entry holding nothing but its note goes; files are never dropped here.
        const bool only_note = items && std::all_of(items->begin(), items->end(),
                                                    [](const std::string& n) { return n == kRecycleNoteName; });
        if (only_note) {
            std::error_code ec;
            fs::remove_all(entry, ec);
        }
        return Err(std::string(kNotInBin));
    }
    if (!original.has_parent_path()) return Err("That clip has no folder to go back to.");
    const fs::path parent = original.parent_path();
    if (bin_exists(parent / *main_name)) return Err(exists_now);
    {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Err("Couldn't recreate the folder: " + errno_text(bin_errno(ec)));
    }
    const auto now_items = bin_folder_names(entry);
    if (!now_items) return Err(errno_text(errno != 0 ? errno : EIO));
    bool left = false;
    for (const auto& n : *now_items) {
        if (n == kRecycleNoteName) continue;
        // Checked for each file because the rename in `move_file` would replace what is there. A
        // companion file whose name is taken stays in the bin.
        if (bin_exists(parent / n)) {
            left = true;
            continue;
        }
        if (auto m = move_file(entry / n, parent / n); !m.ok()) {
            // Files earlier in name order may already be back at this point. The main file and the
            // note are still in the entry, so the restore can be tried again.
            if (n == *main_name) return Err("Couldn't put the clip back: " + m.error());
            left = true;
        }
    }
    // What could not go back stays in the entry (with its note) until the entry expires.
    if (!left) {
        (void)::unlink((entry / std::string(kRecycleNoteName)).c_str());
        (void)::rmdir(entry.c_str());
    }
    const fs::path restored = parent / *main_name;
    // A note without `by_user` counts as retention's, so its file gets the star as well.
    if (!meta->by_user) write_star_marker(restored);
    (void)emit_json(sink, kind == "screenshot" ? "screenshot-restored" : "clip-restored", meta->original);
    // Success means that the main file is back; companion files left in the entry do not change
    // the answer.
    return Ok();
}

}  // namespace vantle
