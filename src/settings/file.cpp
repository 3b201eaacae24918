// `settings.json`: the start-up load (with the broken-file recovery and the version
// migrations) and the one save road.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/folders.h"
#include "core/clock.h"
#include "core/log.h"
#include "settings/record.h"
#include "settings/file_testing.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/fd_io.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

// Far beyond any real settings file; a larger one is treated as unreadable.
constexpr std::size_t kSettingsFileMax = 16 * 1024 * 1024;
constexpr std::string_view kBrokenSuffix = ".json";
// How many set-aside copies stay in the folder for each stem; prune_broken_files removes the rest.
constexpr std::size_t kBrokenKept = 5;

// ---- File operations (replaceable by tests: root ignores permission bits) -----------

Status copy_file_private(const fs::path& from, const fs::path& to) {
    // Reads the whole source before the target is opened, so an unreadable or oversized source
    // leaves no empty target behind.
    auto bytes = read_small_file(from, kSettingsFileMax);
    if (!bytes.ok()) return std::move(bytes).take_error();
    // O_NOFOLLOW makes the open fail if the target name is a symbolic link, so the copy never
    // lands in the file a link points to. Mode 0600 keeps the secrets in the copy readable by the
    // owner alone.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Err(errno_text(errno));
    if (const auto w = write_all(fd, *bytes); !w.ok()) {
        ::close(fd);
        // A failed write that carries no error number is reported as EIO, since the text for 0
        // would read like a success.
        return Err(errno_text(w.error != 0 ? w.error : EIO));
    }
    if (::fsync(fd) != 0) {
        // Saved before the close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return Err(errno_text(err));
    }
    ::close(fd);
    return Ok();
}

settings_testing::FileOps real_ops() {
    settings_testing::FileOps ops;
    ops.read = [](const fs::path& p) { return read_small_file(p, kSettingsFileMax); };
    ops.rename = [](const fs::path& from, const fs::path& to) -> Status {
        if (::rename(from.c_str(), to.c_str()) != 0) return Err(errno_text(errno));
        return Ok();
    };
    ops.copy = copy_file_private;
    ops.write = [](const fs::path& p, std::string_view bytes) {
        return write_file_atomic(p, bytes, 0600);
    };
    ops.now = [] { return std::chrono::system_clock::to_time_t(now_wall()); };
    return ops;
}

std::mutex& ops_mutex() {
    static std::mutex m;
    return m;
}
// Callers must hold ops_mutex while they use this reference; file_ops hands out a copy for that
// reason, so the operations themselves run without the lock and a slow disk does not block
// set_file_ops.
settings_testing::FileOps& ops_slot() {
    static settings_testing::FileOps ops = real_ops();
    return ops;
}
settings_testing::FileOps file_ops() {
    std::lock_guard<std::mutex> lk(ops_mutex());
    return ops_slot();
}

// ---- Reset note ---------------------------------------------------------------------

struct ResetNote {
    // Guards text, which recover_broken_file writes and settings_reset_note reads. The text is the
    // bare name of the kept copy, or "settings.json" when nothing could be kept, and stays unset
    // after a load without trouble.
    std::mutex mu;
    std::optional<std::string> text;
};
ResetNote& reset_note() {
    static ResetNote n;
    return n;
}

// ---- Load ---------------------------------------------------------------------------

// Describes the first invalid UTF-8 sequence, naming its byte position.
std::optional<std::string> utf8_problem(std::string_view b) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data());
    const std::size_t n = b.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        // Bounds for the second byte only; later bytes always span 0x80 to 0xBF. The narrowed
        // cases below reject overlong forms (after E0 and F0), surrogates (after ED) and code
        // points above U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached for a stray continuation byte, for C0 and C1, which could only begin
            // overlong forms, and for F5 and above.
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        std::size_t k = 1;
        for (; k <= need; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char d = p[i + k];
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            // k is the number of bytes that were still good, the lead byte included: E2 82 28 at
            // the start of the file stops at k = 2 and reports 2 bytes from index 0.
            if (d < l || d > h)
                return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += need + 1;
    }
    return std::nullopt;
}

// Steps before the JSON reader: text, byte-order marks, emptiness, zero bytes.
Result<Settings> parse_settings_bytes(std::string_view bytes) {
    if (auto problem = utf8_problem(bytes)) return Err("not text: " + *problem);
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    std::string_view text = bytes;
    while (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
    if (text::trim(text).empty()) return Err("the file is empty");
    // Zero bytes are valid UTF-8, so a zero-filled file passes the first check. Catching it here
    // gives the log a clearer reason than a JSON syntax error would.
    if (std::all_of(text.begin(), text.end(), [](char c) {
            return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
        }))
        return Err("the file holds only zero bytes");
    return settings_from_json_text(text);
}

std::string local_stamp_at(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    // Year first and zero-padded, so that sorting the names as text sorts them by stamp;
    // prune_broken_files relies on this.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string(buf, n);
}

bool name_taken(const fs::path& p) {
    struct stat st {};
    // lstat rather than stat, so that a dangling symbolic link also counts as taken.
    return ::lstat(p.c_str(), &st) == 0;
}

// Moves (or copies) the unreadable file aside and notes it; the caller goes on with the
// defaults.
void recover_broken_file(const fs::path& path, const std::string& error) {
    const std::optional<std::string> kept = keep_broken_file(path, "settings");
    write_log_line(fmt::format(
        "settings: {} could not be read ({}); starting from the defaults, the old file is kept "
        "as {}",
        path.string(), error, kept ? *kept : std::string("nothing (it could not be moved)")));
    auto& note = reset_note();
    std::lock_guard<std::mutex> lk(note.mu);
    note.text = kept ? *kept : std::string("settings.json");
}

// Migrations of records stored before version 5. Answers whether one ran.
bool migrate(Settings& s) {
    // Records already at the current version pass untouched, which keeps a user's later choice of
    // 30 fps, or of a volume of 1 or 2, from being converted.
    if (s.settings_version >= kSettingsVersion) return false;
    if (s.settings_version == 0 && s.fps == 30) {
        s.fps = 60;
        write_stderr_line("[vantle/settings] migrating fps 30 → 60 (settings_version 0 → 1)");
    }
    for (std::uint32_t* v :
         {&s.editor_game_volume, &s.editor_desktop_volume, &s.editor_mic_volume}) {
        // Values 0, 1 and 2 are taken as whole multiples and become percentages: 1 turns into 100
        // and 2 into 200, while 0 stays 0. Anything from 3 up already counts as a percentage.
        if (*v < 3) {
            const std::uint32_t old = *v;
            *v = old * 100;
            write_stderr_line(fmt::format(
                "[vantle/settings] migrating editor mix volume {} → {} (settings_version → 5)", old,
                *v));
        }
    }
    s.settings_version = kSettingsVersion;
    return true;
}

// The file holds secrets (tokens, passwords, the webhook address): its folder is
// created 0700 (missing parents too), and a folder or file of ours that others can
// read is made private before the new text goes in.
Status ensure_private_settings(const fs::path& file) {
    const fs::path dir = file.parent_path();
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        // Walks down from the root, creating what is missing; a level that exists is no error.
        // Mode 0700 applies only to folders created here.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Err(errno_text(errno));
    }
    struct stat st {};
    // Only a folder owned by this user is tightened, and only by taking bits away: 0755 becomes
    // 0700. A failed chmod does not stop the save.
    if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() &&
        (st.st_mode & 0077) != 0)
        (void)::chmod(dir.c_str(), st.st_mode & 0700);
    // lstat, so a symbolic link is left alone and its target's mode is not changed. A file at 0644
    // becomes 0600.
    if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0077) != 0)
        (void)::chmod(file.c_str(), st.st_mode & 0600);
    return Ok();
}

}  // namespace

Result<fs::path> settings_path() {
    VANTLE_ASSIGN_OR_RETURN(fs::path dir, config_dir_path());
    return dir / "settings.json";
}

std::optional<std::string> settings_reset_note() {
    auto& note = reset_note();
    std::lock_guard<std::mutex> lk(note.mu);
    return note.text;
}

std::optional<std::string> keep_broken_file(const fs::path& path, std::string_view stem) {
    const auto ops = file_ops();
    const fs::path folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return std::nullopt;
    const std::string stamp = local_stamp_at(ops.now());
    std::string name = fmt::format("{}.broken-{}.json", stem, stamp);
    // rename replaces an existing target, so a second failure within the same second needs a
    // number in its name, or it would overwrite the first copy.
    for (int n = 1; n <= 99 && name_taken(folder / name); ++n)
        name = fmt::format("{}.broken-{}-{}.json", stem, stamp, n);
    std::optional<std::string> kept;
    // The copy is tried only when the rename fails, and it leaves the original in place. The
    // result is the file name without its folder, or nothing if both failed.
    if (ops.rename(path, folder / name).ok() || ops.copy(path, folder / name).ok()) kept = name;
    prune_broken_files(folder, stem);
    return kept;
}

void prune_broken_files(const fs::path& folder, std::string_view stem) {
    const std::string prefix = std::string(stem) + ".broken-";
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.size() < prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
        // Both ends of the name must match, so settings.json itself and unrelated files in the
        // folder are never candidates for deletion.
        if (name.size() < kBrokenSuffix.size() ||
            name.substr(name.size() - kBrokenSuffix.size()) != kBrokenSuffix)
            continue;
        if (!text::is_valid_utf8(name)) continue;
        names.emplace_back(name);
    }
    ::closedir(d);
    if (names.size() <= kBrokenKept) return;
    std::sort(names.begin(), names.end());
    // Deletes from the front of the sorted list, lowest stamps first: with 7 names, indexes 0 and
    // 1 go and 5 stay. Adding on the left avoids an unsigned subtraction.
    for (std::size_t i = 0; i + kBrokenKept < names.size(); ++i)
        (void)::unlink((folder / names[i]).c_str());
}

void prune_broken_settings_files(const fs::path& folder) { prune_broken_files(folder, "settings"); }

Settings load_settings() {
    auto path = settings_path();
    if (!path.ok()) return settings_default();
    struct stat st {};
    // Only a missing file counts as a first start; any other failure, such as a denied folder,
    // goes through recovery and leaves a reset note.
    if (::stat(path->c_str(), &st) != 0) {
        // No file yet: a first start writes nothing until the first save.
        if (errno == ENOENT || errno == ENOTDIR) return settings_default();
        recover_broken_file(*path, errno_text(errno));
        return settings_default();
    }
    if (!S_ISREG(st.st_mode)) {
        recover_broken_file(*path, "not a regular file");
        return settings_default();
    }
    // A file that exists but cannot be read is set aside like a broken one, so that the
    // next save never replaces it unnoticed.
    auto bytes = file_ops().read(*path);
    if (!bytes.ok()) {
        recover_broken_file(*path, bytes.error());
        return settings_default();
    }
    auto parsed = parse_settings_bytes(*bytes);
    if (!parsed.ok()) {
        recover_broken_file(*path, parsed.error());
        return settings_default();
    }

    Settings s = std::move(parsed).value();
    // Taken before the repair, so that the comparisons below can tell whether it changed these two
    // values.
    const std::uint32_t buffer_read = s.buffer_seconds;
    const std::string token_read = s.auto_clips_gsi_token;
    settings_normalise(s);
    // Auto quality at height 2160 shows why a second repair follows: the budget allows 429 seconds
    // at 30 fps but only 303 once the migration has raised the rate to 60.
    const bool migrated = migrate(s);
    // A migration can move a value out of range (a higher frame rate lowers what the
    // disk budget allows): repair again so that memory and file agree.
    if (migrated) settings_normalise(s);
    const bool buffer_changed = s.buffer_seconds != buffer_read;
    if (buffer_changed)
        write_stderr_line(fmt::format(
            "[vantle/settings] clamped buffer_seconds {} → {} (max {}, or what {} MB holds at {} "
            "kbps)",
            buffer_read, s.buffer_seconds, 600, 2048, effective_bitrate_kbps(s)));
    // A new token must reach the file, or the next start would generate another. A failed save is
    // ignored here, since the repaired record is still usable in memory.
    if (migrated || buffer_changed || s.auto_clips_gsi_token != token_read) (void)settings_save(s);
    return s;
}

Status settings_save(const Settings& s) {
    // One save at a time, each through its own temporary file.
    static std::mutex save_mu;
    std::lock_guard<std::mutex> lk(save_mu);
    auto path = settings_path();
    if (!path.ok()) return Err("no config dir");
    VANTLE_TRY(ensure_private_settings(*path));
    // Works on a copy because the caller's record is const: the file gets repaired values, while
    // the caller's own record keeps what it held.
    Settings copy = clone_settings(s);
    settings_normalise(copy);
    return file_ops().write(*path, settings_file_text(copy));
}

namespace settings_testing {

void set_file_ops(FileOps ops) {
    std::lock_guard<std::mutex> lk(ops_mutex());
    // Fills each gap from the real operations, not from those installed before, so two calls in a
    // row do not add up.
    const FileOps real = real_ops();
    if (!ops.read) ops.read = real.read;
    if (!ops.rename) ops.rename = real.rename;
    if (!ops.copy) ops.copy = real.copy;
    if (!ops.write) ops.write = real.write;
    if (!ops.now) ops.now = real.now;
    ops_slot() = std::move(ops);
}

void reset_for_tests() {
    {
        // This lock is released before the note's is taken, so the two are never held together.
        std::lock_guard<std::mutex> lk(ops_mutex());
        ops_slot() = real_ops();
    }
    auto& note = reset_note();
    std::lock_guard<std::mutex> lk(note.mu);
    note.text.reset();
}

Result<Settings> parse_file_bytes(std::string_view bytes) {
    return parse_settings_bytes(bytes);
}

}  // namespace settings_testing

}  // namespace vantle
