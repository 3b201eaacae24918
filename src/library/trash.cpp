#include "library/trash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "library/clip_paths.h"
#include "library/thumbnails.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

std::atomic<std::uint64_t> g_trash_counter{0};

std::mutex g_pending_mu;
std::list<PendingDelete> g_pending;
// Tokens whose staging folder this run is working on off the pending list: being made
// and filled before the delete is pending, or being emptied by an undo or a commit
// after it left the list (under g_pending_mu; one entry per piece of work). Tokens name
// a process id and a count, so a leftover folder of an earlier run with this run's
// process id (a container, a restart after a reboot) looks like one of ours: only these
// and the pending list tell ours apart.
std::vector<std::string> g_in_use;

std::mutex g_taken_hook_mu;
std::function<void(const std::string&)> g_taken_hook;

std::mutex g_root_test_mu;
RecycleRootTest g_root_test;

std::string own_token_prefix() { return fmt::format("{}-", static_cast<long>(::getpid())); }

// One piece of work's mark on a token, released when its owner goes (another piece of
// work may still hold the token). Moving a new mark into an owner releases the old one.
class InUse {
public:
    InUse() = default;
    // Marks `token` in use.
    static InUse mark(std::string token) {
        std::lock_guard<std::mutex> lk(g_pending_mu);
        return mark_locked(std::move(token));
    }
    // The same, for a caller that already holds g_pending_mu.
    static InUse mark_locked(std::string token) {
        g_in_use.push_back(token);
        return InUse(std::move(token));
    }
    InUse(InUse&& o) noexcept : token_(std::exchange(o.token_, std::nullopt)) {}
    InUse& operator=(InUse&& o) noexcept {
        if (this != &o) {
            release();
            token_ = std::exchange(o.token_, std::nullopt);
        }
        return *this;
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;
    ~InUse() { release(); }
    const std::string& token() const { return *token_; }

private:
    explicit InUse(std::string token) : token_(std::move(token)) {}
    void release() {
        if (!token_) return;
        std::lock_guard<std::mutex> lk(g_pending_mu);
        if (auto it = std::find(g_in_use.begin(), g_in_use.end(), *token_); it != g_in_use.end()) g_in_use.erase(it);
        token_.reset();
    }

    std::optional<std::string> token_;
};

bool trash_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

void push_pending(PendingDelete item) {
    std::lock_guard<std::mutex> lk(g_pending_mu);
    g_pending.push_back(std::move(item));
}

// A delete taken off the pending list, with its token's mark.
struct TakenDelete {
    PendingDelete item;
    InUse mark;
};

// Takes the delete off the list and marks its token in use, in one step: a sweep never
// sees the folder as nobody's while its files move. The mark goes with the taken
// delete, once its moves have ended.
std::optional<TakenDelete> take_pending(std::string_view token) {
    std::optional<TakenDelete> taken;
    {
        std::lock_guard<std::mutex> lk(g_pending_mu);
        auto it = std::find_if(g_pending.begin(), g_pending.end(),
                               [&](const PendingDelete& p) { return p.token == token; });
        if (it == g_pending.end()) return std::nullopt;
        InUse mark = InUse::mark_locked(it->token);
        taken.emplace(TakenDelete{std::move(*it), std::move(mark)});
        g_pending.erase(it);
    }
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lk(g_taken_hook_mu);
        hook = g_taken_hook;
    }
    if (hook) hook(taken->item.token);
    return taken;
}

// A pending delete's folder, or one this run is working on.
bool is_ours(std::string_view token) {
    std::lock_guard<std::mutex> lk(g_pending_mu);
    return std::find(g_in_use.begin(), g_in_use.end(), token) != g_in_use.end() ||
           std::any_of(g_pending.begin(), g_pending.end(), [&](const PendingDelete& p) { return p.token == token; });
}

// Removes the staging folder when nothing is left in it; whatever is still there waits
// for the next start-up hand-on.
void drop_staging_dir_if_empty(const fs::path& dir) {
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return;
    write_stderr_line(fmt::format("[vantle/trash] commit {} failed: {}", dir.native(), errno_text(errno)));
}

bool is_picture_name(std::string_view name) {
    for (const char* ext : {".png", ".jpg", ".jpeg", ".webp", ".bmp"})
        if (text::ends_with_ascii_ci(name, ext)) return true;
    return false;
}

struct HandOnCount {
    std::size_t handed_on = 0;
    std::size_t kept = 0;
};

// One leftover staging folder of `trash` (inside `home`, the folder that holds it).
void hand_on_staging_dir(const fs::path& home, const fs::path& staging, HandOnCount& count) {
    std::vector<std::string> names;
    bool readable = false;
    if (DIR* d = ::opendir(staging.c_str())) {
        readable = true;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            struct stat st {};
            if (::lstat((staging / std::string(n)).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(n);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    auto main = std::find_if(names.begin(), names.end(), [](const std::string& n) {
        return text::ends_with_ascii_ci(n, ".mp4") && !text::ends_with_ascii_ci(n, ".cam.mp4");
    });
    if (main == names.end()) main = std::find_if(names.begin(), names.end(), is_picture_name);
    if (!readable || names.empty() || main == names.end()) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        if (!ec) ++count.handed_on;
        return;
    }
    std::rotate(names.begin(), main, main + 1);
    std::vector<FileMove> files;
    for (const auto& n : names) files.emplace_back(home / n, staging / n);
    if (commit_staged(files, staging) == CommitOutcome::Done)
        ++count.handed_on;
    else
        ++count.kept;
}

void hand_on_trash_folder(const fs::path& home) {
    const fs::path trash = home / std::string(kTrashDirName);
    DIR* d = ::opendir(trash.c_str());
    if (!d) return;
    std::vector<std::string> dirs;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::lstat((trash / std::string(n)).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.emplace_back(n);
    }
    ::closedir(d);
    std::sort(dirs.begin(), dirs.end());
    HandOnCount count;
    for (const auto& name : dirs) {
        if (is_ours(name)) continue;
        hand_on_staging_dir(home, trash / name, count);
    }
    if (count.handed_on > 0)
        write_log_line(fmt::format("trash: handed on {} staging dir(s) from a previous run at {}", count.handed_on,
                                   trash.native()));
    if (count.kept > 0)
        write_log_line(fmt::format("trash: the bin would not take {} deleted file(s) at {}; they wait for the next start",
                                   count.kept, trash.native()));
    (void)::rmdir(trash.c_str());
}

}  // namespace

// ---- Events and the root test ----------------------------------------------------

Json clip_deleted_json(const ClipDeletedPayload& p) {
    return Json{{"path", p.path}, {"undo_token", p.undo_token ? Json(*p.undo_token) : Json()}};
}

void emit_trash_event(EventSink& sink, std::string_view name, const ClipDeletedPayload& payload) {
    (void)sink.emit(name, clip_deleted_json(payload));
}

void install_recycle_root_test(RecycleRootTest test) {
    std::lock_guard<std::mutex> lk(g_root_test_mu);
    if (!g_root_test) g_root_test = std::move(test);
}

std::optional<fs::path> recycle_root_for(const fs::path& path) {
    RecycleRootTest test;
    {
        std::lock_guard<std::mutex> lk(g_root_test_mu);
        test = g_root_test;
    }
    if (!test) return std::nullopt;
    return test(path);
}

RecycleRootTest recycle_root_test(StateHandle state) {
    return [state = std::move(state)](const fs::path& path) -> std::optional<fs::path> {
        std::vector<fs::path> roots;
        {
            auto st = lock_or_recover(*state);
            roots = recycle_roots(st->settings);
        }
        return path_is_under_any(path, roots);
    };
}

// ---- Staging and committing ------------------------------------------------------

Result<std::string> trash_files(const fs::path& main, const std::vector<fs::path>& sidecars) {
    if (!main.has_parent_path()) return Err("file has no parent directory");
    const auto main_name = file_name_of(main);
    if (!main_name) return Err("file has no parent directory");
    const fs::path trash = main.parent_path() / std::string(kTrashDirName);
    const std::string prefix = own_token_prefix();
    // Each name is noted before its folder is made, so a sweep never takes it for a
    // leftover; a name already taken (a leftover) is forgotten again.
    InUse marked;
    auto made = make_fresh_folder(trash, [&] {
        marked = InUse::mark(prefix + std::to_string(g_trash_counter.fetch_add(1)));
        return marked.token();
    });
    if (!made.ok()) return Err("create staging dir: " + made.error());
    const std::string token = *made;
    const fs::path staging = trash / token;

    std::vector<FileMove> files;
    if (auto m = move_file(main, staging / *main_name); !m.ok()) {
        std::error_code ec;
        fs::remove_all(staging, ec);
        return Err(fmt::format("could not move {}: {}", main.native(), m.error()));
    }
    files.emplace_back(main, staging / *main_name);
    for (const auto& s : sidecars) {
        const auto name = file_name_of(s);
        if (!name || !trash_exists(s)) continue;
        if (move_file(s, staging / *name).ok()) files.emplace_back(s, staging / *name);
    }
    // Pending before the mark goes: the token is never nobody's.
    push_pending(PendingDelete{token, std::move(files), staging, now_mono()});
    return token;
}

std::vector<std::string> pending_delete_tokens() {
    std::lock_guard<std::mutex> lk(g_pending_mu);
    std::vector<std::string> out;
    for (const auto& p : g_pending) out.push_back(p.token);
    return out;
}

std::vector<std::string> due_pending_deletes(platform::Clock::MonoTime now) {
    std::lock_guard<std::mutex> lk(g_pending_mu);
    std::vector<std::string> out;
    for (const auto& p : g_pending)
        if (now >= p.queued_at && now - p.queued_at >= kUndoWindow) out.push_back(p.token);
    return out;
}

void commit_pending_delete(const std::string& token) {
    auto taken = take_pending(token);
    if (!taken) return;
    PendingDelete& item = taken->item;
    if (commit_staged(item.files, item.staging_dir) == CommitOutcome::Keep) {
        item.queued_at = now_mono();
        push_pending(std::move(item));
    }
}

CommitOutcome commit_staged(const std::vector<FileMove>& files, const fs::path& staging_dir) {
    if (files.empty()) {
        std::error_code ec;
        fs::remove_all(staging_dir, ec);
        return CommitOutcome::Done;
    }
    const fs::path& former = files.front().first;
    // A staged main file that is gone cannot be taken anywhere: retrying would never end.
    if (!trash_exists(files.front().second)) {
        write_stderr_line(fmt::format("[vantle/trash] {} is no longer staged; dropping its delete", former.native()));
        (void)::rmdir(staging_dir.c_str());
        return CommitOutcome::Done;
    }
    if (const auto root = recycle_root_for(former)) {
        auto entry = recycle_files(*root, files);
        if (!entry.ok()) {
            write_stderr_line(
                fmt::format("[vantle/trash] bin would not take {}, keeping it: {}", former.native(), entry.error()));
            return CommitOutcome::Keep;
        }
        append_cleanup_log(fmt::format("deleted by you, kept in the bin for {} days: {}", kUserDeleteKeepDays,
                                       text::lossy_utf8(former.native())));
    } else {
        for (const auto& f : files) (void)::unlink(f.second.c_str());
    }
    drop_staging_dir_if_empty(staging_dir);
    return CommitOutcome::Done;
}

Result<std::string> undo_delete(std::string_view token) {
    auto taken = take_pending(token);
    if (!taken) return Err("that delete has already gone through");
    PendingDelete& item = taken->item;
    if (!item.files.empty() && trash_exists(item.files.front().first)) {
        push_pending(std::move(item));  // same time: committed as if nothing happened
        return Err("A clip with that name exists now, so the deleted one was not put back.");
    }
    std::optional<fs::path> first_back;
    std::vector<fs::path> clashed;
    for (const auto& [former, staged] : item.files) {
        if (trash_exists(former)) {
            write_stderr_line(fmt::format("[vantle/trash] {} exists again, leaving the staged copy alone", former.native()));
            clashed.push_back(staged);
            continue;
        }
        if (auto m = move_file(staged, former); !m.ok()) {
            write_stderr_line(fmt::format("[vantle/trash] restore {} failed: {}", former.native(), m.error()));
            continue;
        }
        if (!first_back) first_back = former;
    }
    // A file whose move back failed stays staged; the next start-up hands it on.
    for (const auto& s : clashed) (void)::unlink(s.c_str());
    (void)::rmdir(item.staging_dir.c_str());
    if (!first_back) return Err("nothing could be put back");
    write_log_line("trash: restored " + first_back->native());
    return first_back->native();
}

// ---- Commands --------------------------------------------------------------------

Status handle_delete_clip(const Settings& settings, std::string_view path, EventSink& sink) {
    struct stat st {};
    if (!path.empty() && ::lstat(std::string(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return Err("Refusing to operate on a symlink. Delete the link target directly instead.");
    VANTLE_ASSIGN_OR_RETURN(const std::string clip, resolve_selected_clip(settings, path));
    VANTLE_ASSIGN_OR_RETURN(const std::string token, trash_files(fs::path(clip), clip_sidecar_paths(fs::path(clip))));
    forget_thumbnail(clip);
    forget_thumbnail(path);
    emit_trash_event(sink, "clip-deleted", ClipDeletedPayload{std::string(path), token});
    return Ok();
}

Status handle_undo_delete(std::string_view token, std::string_view kind, EventSink& sink) {
    VANTLE_ASSIGN_OR_RETURN(const std::string back, undo_delete(token));
    (void)emit_json(sink, kind == "screenshot" ? "screenshot-restored" : "clip-restored", back);
    return Ok();
}

// ---- Start-up hand-on and the sweeper --------------------------------------------

void sweep_trash_folders(const fs::path& folder, int depth) {
    hand_on_trash_folder(folder);
    if (depth >= 2) return;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> subs;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n.empty() || n.front() == '.') continue;
        bool dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            dir = ::lstat((folder / std::string(n)).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) subs.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& s : subs) sweep_trash_folders(folder / s, depth + 1);
}

void trash_sweeper_tick(platform::Clock::MonoTime now) {
    for (const auto& token : due_pending_deletes(now)) commit_pending_delete(token);
}

void trash_sweeper_loop(const platform::Clock& clock) {
    for (;;) {
        clock.sleep_for(kSweeperPeriod);
        trash_sweeper_tick(clock.now());
    }
}

namespace trash_testing {
void reset() {
    {
        std::lock_guard<std::mutex> lk(g_pending_mu);
        g_pending.clear();
        g_in_use.clear();
    }
    set_taken_hook(nullptr);
}

void set_taken_hook(std::function<void(const std::string& token)> hook) {
    std::lock_guard<std::mutex> lk(g_taken_hook_mu);
    g_taken_hook = std::move(hook);
}
}  // namespace trash_testing

}  // namespace vantle
